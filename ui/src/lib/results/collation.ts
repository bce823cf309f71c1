// The locale's text order made cheap for a million texts: a printable-ASCII text gets key bytes
// whose plain order is the collator's (first by the letters' order without case, then lower case
// before capitals), built from the collator itself, and texts are ordered on those bytes by a
// radix sort instead of a comparison per pair. Other texts have no key and compare through the
// collator; so does every text in locales where a pair of letters can sort as one.
export const collator = new Intl.Collator();

const printable = Array.from({ length: 95 }, (_, i) => String.fromCharCode(32 + i));
// Per printable character code, the byte of its place in the collator's primary order (33 up).
const primaryCodes = (() => {
  const base = new Intl.Collator(undefined, { sensitivity: 'base' });
  const ordered = [...printable].sort(collator.compare);
  const codes = new Uint8Array(127);
  let next = 0;
  ordered.forEach((c, i) => {
    if (i > 0 && base.compare(ordered[i - 1], c) !== 0) next++;
    codes[c.charCodeAt(0)] = 33 + next;
  });
  return codes;
})();

export const keysAreExact = /^(en|und|root)\b/i.test(collator.resolvedOptions().locale);

// Whether the keys of texts that start with a digit lie together in the key order: no other
// printable character has a primary place between the digits'.
export const digitsLeadTogether = (() => {
  const digits = primaryCodes.subarray(48, 58);
  const low = Math.min(...digits);
  const high = Math.max(...digits);
  return printable.every((c) => {
    const code = c.charCodeAt(0);
    return (code >= 48 && code <= 57) || primaryCodes[code] < low || primaryCodes[code] > high;
  });
})();

// The keys of texts in one buffer: text k's key is bytes starts[k] to starts[k + 1], none when
// they are equal (a text that is not printable ASCII). A key is the text's primary bytes, a
// space, and per character 1 for a capital, else 0; every byte is below 128 and every key has
// at least the space.
export interface KeyBytes {
  bytes: Uint8Array;
  starts: Uint32Array;
  allKeyed: boolean;
}

export function collationKeyBytes(texts: readonly string[]): KeyBytes {
  let size = 0;
  for (const text of texts) size += 2 * text.length + 1;
  const bytes = new Uint8Array(size);
  const starts = new Uint32Array(texts.length + 1);
  let allKeyed = true;
  let at = 0;
  for (let k = 0; k < texts.length; k++) {
    const text = texts[k];
    const length = text.length;
    starts[k] = at;
    let keyed = true;
    for (let i = 0; i < length; i++) {
      const code = text.charCodeAt(i);
      if (code < 32 || code > 126) {
        keyed = false;
        break;
      }
      bytes[at + i] = primaryCodes[code];
      bytes[at + length + 1 + i] = code >= 65 && code <= 90 ? 49 : 48;
    }
    if (!keyed) {
      allKeyed = false;
      continue;
    }
    bytes[at + length] = 32;
    at += 2 * length + 1;
  }
  starts[texts.length] = at;
  return { bytes, starts, allKeyed };
}

// Order of keys a and b from byte `depth` on (a shorter key first when it is the other's start).
export function compareKeys({ bytes, starts }: KeyBytes, a: number, b: number, depth = 0): number {
  const endA = starts[a + 1];
  const endB = starts[b + 1];
  let i = starts[a] + depth;
  let j = starts[b] + depth;
  for (; i < endA && j < endB; i++, j++) if (bytes[i] !== bytes[j]) return bytes[i] - bytes[j];
  return endA - i - (endB - j);
}

// Ranges this short are put in order by insertion instead of by counting.
const insertionLimit = 24;

// The texts' indices in the order of their keys, equal keys in index order (every text keyed):
// a most-significant-byte-first radix sort, each pass a stable counting sort of one byte.
export function keyOrder(keys: KeyBytes): Uint32Array {
  const { bytes, starts } = keys;
  const count = starts.length - 1;
  const order = new Uint32Array(count);
  for (let i = 0; i < count; i++) order[i] = i;
  const scratch = new Uint32Array(count);
  // Per byte value (0: the key has ended), its count in the range, then its bucket's end.
  const tally = new Uint32Array(128);
  // Ranges still to order by their bytes from `depth` on: begin, end, depth.
  const ranges: number[] = [0, count, 0];
  while (ranges.length > 0) {
    const depth = ranges.pop()!;
    const end = ranges.pop()!;
    const begin = ranges.pop()!;
    if (end - begin <= insertionLimit) {
      for (let k = begin + 1; k < end; k++) {
        const text = order[k];
        let at = k;
        for (; at > begin && compareKeys(keys, order[at - 1], text, depth) > 0; at--) order[at] = order[at - 1];
        order[at] = text;
      }
      continue;
    }
    tally.fill(0);
    for (let k = begin; k < end; k++) {
      const text = order[k];
      const at = starts[text] + depth;
      tally[at < starts[text + 1] ? bytes[at] : 0]++;
    }
    const first = order[begin];
    const firstAt = starts[first] + depth;
    const firstByte = firstAt < starts[first + 1] ? bytes[firstAt] : 0;
    if (tally[firstByte] === end - begin) {
      // One byte value over the whole range: nothing moves. Keys that all ended are equal.
      if (firstByte !== 0) ranges.push(begin, end, depth + 1);
      continue;
    }
    let sum = begin;
    for (let b = 0; b < 128; b++) {
      const size = tally[b];
      tally[b] = sum;
      sum += size;
    }
    for (let k = begin; k < end; k++) {
      const text = order[k];
      const at = starts[text] + depth;
      scratch[tally[at < starts[text + 1] ? bytes[at] : 0]++] = text;
    }
    order.set(scratch.subarray(begin, end), begin);
    // tally[b] is now bucket b's end and tally[b - 1] its begin; ended keys are in order.
    for (let b = 1; b < 128; b++) if (tally[b] - tally[b - 1] > 1) ranges.push(tally[b - 1], tally[b], depth + 1);
  }
  return order;
}

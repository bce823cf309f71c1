// The locale's text order made cheap for a million texts: for printable-ASCII texts the order
// is worked out from a table of each character's place in the collator's order, built from the
// collator itself (first by the letters' order without case, then lower case before capitals),
// and texts are ordered by a radix sort on those places instead of a comparison per pair. Other
// texts compare through the collator; so does every text in locales where a pair of letters
// can sort as one.
export const collator = new Intl.Collator();

const printable = Array.from({ length: 95 }, (_, i) => String.fromCharCode(32 + i));
// Per printable character code, its place in the collator's primary order, from 1 up.
const primaryCodes = (() => {
  const base = new Intl.Collator(undefined, { sensitivity: 'base' });
  const ordered = [...printable].sort(collator.compare);
  const codes = new Uint8Array(127);
  let next = 0;
  ordered.forEach((c, i) => {
    if (i > 0 && base.compare(ordered[i - 1], c) !== 0) next++;
    codes[c.charCodeAt(0)] = 1 + next;
  });
  return codes;
})();

// The locales whose order of printable ASCII the table is known to give; in others a sort checks
// the table's order against the collator.
export const tableIsExact = /^(en|und|root)\b/i.test(collator.resolvedOptions().locale);

// Whether printable-ASCII texts that start with a digit lie together in the collator's order: no
// other printable character has a place between the digits'.
export const digitsLeadTogether = (() => {
  const digits = primaryCodes.subarray(48, 58);
  const low = Math.min(...digits);
  const high = Math.max(...digits);
  return printable.every((c) => {
    const code = c.charCodeAt(0);
    return (code >= 48 && code <= 57) || primaryCodes[code] < low || primaryCodes[code] > high;
  });
})();

// Whether a text is printable ASCII, which the table orders.
export function isKeyed(text: string): boolean {
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code < 32 || code > 126) return false;
  }
  return true;
}

const isCapital = (code: number) => (code >= 65 && code <= 90 ? 1 : 0);

// Case order of two texts whose places are all equal: lower case first, at the first character
// where they differ.
function compareCase(a: string, b: string): number {
  for (let i = 0; i < a.length; i++) {
    const difference = isCapital(a.charCodeAt(i)) - isCapital(b.charCodeAt(i));
    if (difference !== 0) return difference;
  }
  return 0;
}

// The collator's order of two printable-ASCII texts whose first `from` places are equal: by
// their places (a text first when it is the other's start), then by case.
export function compareKeyed(a: string, b: string, from = 0): number {
  const length = Math.min(a.length, b.length);
  for (let i = from; i < length; i++) {
    const difference = primaryCodes[a.charCodeAt(i)] - primaryCodes[b.charCodeAt(i)];
    if (difference !== 0) return difference;
  }
  if (a.length !== b.length) return a.length - b.length;
  return compareCase(a, b);
}

// Ranges this short are put in order by insertion instead of by counting.
const insertionLimit = 24;

// Puts order[begin, end) in the order of `compare`, ties kept in place.
function sortRange(texts: readonly string[], order: Uint32Array, begin: number, end: number, compare: (a: string, b: string) => number): void {
  if (end - begin <= insertionLimit) {
    for (let k = begin + 1; k < end; k++) {
      const text = order[k];
      let at = k;
      for (; at > begin && compare(texts[order[at - 1]], texts[text]) > 0; at--) order[at] = order[at - 1];
      order[at] = text;
    }
    return;
  }
  const range = Array.from(order.subarray(begin, end)).sort((i, j) => compare(texts[i], texts[j]));
  order.set(range, begin);
}

// The indices of printable-ASCII texts in the collator's order, equal texts in index order: a
// most-significant-character-first radix sort on the places, each pass a stable counting sort of
// one character; texts of equal places are then ordered by case.
export function keyedOrder(texts: readonly string[]): Uint32Array {
  const count = texts.length;
  const order = new Uint32Array(count);
  for (let i = 0; i < count; i++) order[i] = i;
  const scratch = new Uint32Array(count);
  // Per text of the range, by its place in `order`, its place at the depth.
  const places = new Uint8Array(count);
  // Per place (0: the text has ended), its count in the range, then its bucket's end.
  const tally = new Uint32Array(128);
  // Ranges still to order by their places from `depth` on: begin, end, depth.
  const ranges: number[] = [0, count, 0];
  while (ranges.length > 0) {
    let depth = ranges.pop()!;
    const end = ranges.pop()!;
    const begin = ranges.pop()!;
    if (end - begin <= insertionLimit) {
      sortRange(texts, order, begin, end, (a, b) => compareKeyed(a, b, depth));
      continue;
    }
    // The places every text of the range shares are skipped at once.
    const first = texts[order[begin]];
    let shared = first.length;
    for (let k = begin + 1; k < end && shared > depth; k++) {
      const text = texts[order[k]];
      const length = Math.min(shared, text.length);
      let at = depth;
      while (at < length && primaryCodes[text.charCodeAt(at)] === primaryCodes[first.charCodeAt(at)]) at++;
      shared = at;
    }
    depth = Math.max(depth, shared);
    tally.fill(0);
    for (let k = begin; k < end; k++) {
      const text = texts[order[k]];
      const place = depth < text.length ? primaryCodes[text.charCodeAt(depth)] : 0;
      places[k] = place;
      tally[place]++;
    }
    if (tally[0] === end - begin) {
      // Texts that all ended here differ by case only.
      sortRange(texts, order, begin, end, compareCase);
      continue;
    }
    let sum = begin;
    for (let b = 0; b < 128; b++) {
      const size = tally[b];
      tally[b] = sum;
      sum += size;
    }
    for (let k = begin; k < end; k++) scratch[tally[places[k]]++] = order[k];
    order.set(scratch.subarray(begin, end), begin);
    // tally[b] is now bucket b's end and tally[b - 1] its begin.
    if (tally[0] - begin > 1) sortRange(texts, order, begin, tally[0], compareCase);
    for (let b = 1; b < 128; b++) if (tally[b] - tally[b - 1] > 1) ranges.push(tally[b - 1], tally[b], depth + 1);
  }
  return order;
}

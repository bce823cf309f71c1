// Row offsets of the virtualised results list and the range of rows to put in the document:
// the rows in view plus an overscan on either side.

export const overscan = 20;
export const bottomPadding = 50;

// offsets[i] is the top of row i; offsets[n] the height of all rows. Group borders add 2 pixels
// to the first and to the last row of a group (positions: bit 1 first, bit 2 last).
export function rowOffsets(positions: Uint8Array, base: number): Float64Array {
  const offsets = new Float64Array(positions.length + 1);
  let top = 0;
  for (let i = 0; i < positions.length; i++) {
    offsets[i] = top;
    const p = positions[i];
    top += base + (p & 1 ? 2 : 0) + (p & 2 ? 2 : 0);
  }
  offsets[positions.length] = top;
  return offsets;
}

// The index of the row at `y` (the last row whose top is at or above it).
export function rowAt(offsets: Float64Array, y: number): number {
  const count = offsets.length - 1;
  if (count <= 0) return -1;
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// [first, end) of the rows to draw for a viewport.
export function visibleRange(offsets: Float64Array, scrollTop: number, viewport: number, extra = overscan): [number, number] {
  const count = offsets.length - 1;
  if (count <= 0) return [0, 0];
  const first = Math.max(0, rowAt(offsets, Math.max(0, scrollTop)) - extra);
  const last = Math.min(count - 1, rowAt(offsets, scrollTop + viewport) + extra);
  return [first, last + 1];
}

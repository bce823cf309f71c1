// Row offsets of the virtualised results list and the range of rows to put in the document:
// the rows in view plus an overscan on either side.

export const overscan = 20;
export const bottomPadding = 50;

// Every row is `base` pixels high plus 2 for each group border it carries (the first and the
// last row of a group); `edges[i]` counts the borders on the rows before row i, so a row's top
// needs no table of offsets.
export interface RowSpacing {
  edges: Uint32Array;
  base: number;
}

export function rowCount(spacing: RowSpacing): number {
  return spacing.edges.length - 1;
}

// The top of row i; for i = the row count, the height of all rows.
export function rowTop(spacing: RowSpacing, i: number): number {
  return i * spacing.base + 2 * spacing.edges[i];
}

// The index of the row at `y` (the last row whose top is at or above it).
export function rowAt(spacing: RowSpacing, y: number): number {
  const count = rowCount(spacing);
  if (count <= 0) return -1;
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (rowTop(spacing, mid) <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// [first, end) of the rows to draw for a viewport.
export function visibleRange(spacing: RowSpacing, scrollTop: number, viewport: number, extra = overscan): [number, number] {
  const count = rowCount(spacing);
  if (count <= 0) return [0, 0];
  const first = Math.max(0, rowAt(spacing, Math.max(0, scrollTop)) - extra);
  const last = Math.min(count - 1, rowAt(spacing, scrollTop + viewport) + extra);
  return [first, last + 1];
}

// Browsers cap an element's height (Chromium at 33,554,432 px, WebKit and Firefox lower), so a
// long list cannot be as tall as its rows: past this height the scroll range stands for the
// rows' range, scaled, and the drawn rows are placed where the scroll position shows them.
export const maxScrollHeight = 8_000_000;

// The height of the scrolled content for rows `total` pixels high.
export function scrollHeight(total: number, max = maxScrollHeight): number {
  return Math.min(total, max);
}

// The rows' offset shown at a scroll position: the scroll position itself while the rows fit,
// else scaled so that the top of the scroll range shows the first row and its bottom the last.
export function rowsOffset(scrollTop: number, total: number, viewport: number, max = maxScrollHeight): number {
  const top = Math.max(0, scrollTop);
  if (total <= max) return top;
  const range = max - viewport;
  if (range <= 0) return 0;
  return Math.min(total - viewport, (top * (total - viewport)) / range);
}

// The scroll position that shows the rows from `offset`: the inverse of rowsOffset.
export function scrollTopFor(offset: number, total: number, viewport: number, max = maxScrollHeight): number {
  if (total <= max) return offset;
  if (total <= viewport) return 0;
  return (Math.max(0, offset) * (max - viewport)) / (total - viewport);
}

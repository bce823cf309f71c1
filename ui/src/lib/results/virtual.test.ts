import { describe, expect, it } from 'vitest';

import { maxScrollHeight, rowAt, rowCount, rowTop, rowsOffset, scrollHeight, scrollTopFor, visibleRange, type RowSpacing } from './virtual';

// `count` rows of `base` pixels, groups of two (a border on each first and last row).
function spacing(count: number, base: number): RowSpacing {
  const edges = new Uint32Array(count + 1);
  for (let i = 0; i < count; i++) edges[i + 1] = edges[i] + 1;
  return { edges, base };
}

describe('scrolling every row into view', () => {
  const viewport = 800;

  it.each([
    ['1,000,000 rows at text size 12', 1_000_000, 24],
    ['1,000,000 rows at text size 20', 1_000_000, 40],
    ['999,500 rows at text size 16', 999_500, 32],
  ])('%s: the bottom of the scroll range shows the last row', (_name, count, base) => {
    const rows = spacing(count, base);
    const total = rowTop(rows, rowCount(rows)) + 50;
    const height = scrollHeight(total);
    expect(height).toBeLessThanOrEqual(maxScrollHeight);
    const bottom = rowsOffset(height - viewport, total, viewport);
    const [, end] = visibleRange(rows, bottom, viewport, 0);
    expect(end).toBe(count);
    expect(rowAt(rows, rowsOffset(0, total, viewport))).toBe(0);
  });

  it('maps the scroll position onto the rows monotonically and back', () => {
    const total = 40_000_000;
    let last = -1;
    for (let top = 0; top <= maxScrollHeight - viewport; top += 250_000) {
      const offset = rowsOffset(top, total, viewport);
      expect(offset).toBeGreaterThan(last);
      expect(scrollTopFor(offset, total, viewport)).toBeCloseTo(top, 6);
      last = offset;
    }
  });

  it('leaves a list that fits unscaled', () => {
    expect(scrollHeight(5000)).toBe(5000);
    expect(rowsOffset(1234, 5000, viewport)).toBe(1234);
    expect(rowsOffset(-5, 5000, viewport)).toBe(0);
    expect(scrollTopFor(1234, 5000, viewport)).toBe(1234);
  });
});

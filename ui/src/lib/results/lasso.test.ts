import { describe, expect, it } from 'vitest';

import { beginPress, isClick, lassoTo, startsLasso } from './lasso';
import { makeRow, unwalkableSelection } from './fixtures';
import { layoutGroups } from './views';
import { rowAt, rowTop, visibleRange } from './virtual';

const plain = { altKey: false, shiftKey: false, ctrlKey: false, metaKey: false };
const hotkeys = (id: string) => ({ lassoSelect: 'Drag', lassoUnselect: 'CmdOrCtrl+Drag', unselectRange: 'CmdOrCtrl+Shift+Click' })[id] ?? '';
const idAt = (i: number) => i + 100;

describe('lasso', () => {
  it('selects the rows from the pressed one to the pointer and gives back rows it leaves', () => {
    const before = new Set([106]);
    const press = beginPress(3, 10, 10, 0, plain, before, hotkeys);
    expect(startsLasso(press, 12, 12, plain, hotkeys)).toBe(false);
    expect(startsLasso(press, 10, 40, plain, hotkeys)).toBe(true);
    let selection = lassoTo(press, 7, before, idAt);
    expect([...selection].sort()).toEqual([103, 104, 105, 106, 107]);
    selection = lassoTo(press, 5, selection, idAt);
    expect([...selection].sort()).toEqual([103, 104, 105, 106]);
    selection = lassoTo(press, 1, selection, idAt);
    expect([...selection].sort()).toEqual([101, 102, 103, 106]);
  });

  it('unselects with the unselect gesture held at the press or when the lasso starts', () => {
    const before = new Set([100, 101, 102, 103]);
    const atPress = beginPress(0, 0, 0, 0, { ...plain, ctrlKey: true }, before, hotkeys);
    startsLasso(atPress, 0, 30, plain, hotkeys);
    expect([...lassoTo(atPress, 2, before, idAt)]).toEqual([103]);
    const atStart = beginPress(3, 0, 0, 0, plain, before, hotkeys);
    startsLasso(atStart, 0, 30, { ...plain, metaKey: true }, hotkeys);
    expect([...lassoTo(atStart, 2, before, idAt)].sort()).toEqual([100, 101]);
  });

  it('moves beside a million selected rows without walking them, and gives back what it leaves', () => {
    const selected = 1_000_000;
    const before = unwalkableSelection(selected);
    const at = (i: number) => i;
    for (const [event, held] of [
      [plain, true],
      [{ ...plain, ctrlKey: true }, false],
    ] as const) {
      const press = beginPress(selected - 2, 0, 0, 0, event, before, hotkeys);
      startsLasso(press, 0, 30, plain, hotkeys);
      let selection = lassoTo(press, selected - 2, before, at);
      for (const index of [selected + 3, selected + 1, selected - 5, -1]) selection = lassoTo(press, index, selection, at);
      // The range is now from selected - 5 to the pressed row; rows after it are as before.
      const expected = (id: number) => (id >= selected - 5 && id <= selected - 2 ? held : before.has(id));
      for (const id of [selected - 6, selected - 5, selected - 2, selected - 1, selected, selected + 3]) expect(selection.has(id), `${id}`).toBe(expected(id));
      expect(selection.size).toBe(held ? selected : selected - 4);
      expect(before.size).toBe(selected);
    }
  });

  it('counts a short still press as a click and a long one as nothing', () => {
    const press = beginPress(0, 0, 0, 1000, plain, new Set(), hotkeys);
    expect(isClick(press, 2, 2, 1200)).toBe(true);
    expect(isClick(press, 0, 0, 1400)).toBe(false);
  });
});

describe('virtual rows', () => {
  it('adds the group borders and finds the rows in view with the overscan', () => {
    const group = (...ids: number[]) => ids.map((id) => makeRow({ id, algorithm: ['Basic'] }));
    const { edges } = layoutGroups([group(1, 2, 3), group(4), group(5, 6)]);
    const spacing = { edges, base: 32 };
    expect([0, 1, 2, 3, 4, 5, 6].map((i) => rowTop(spacing, i))).toEqual([0, 34, 66, 100, 136, 170, 204]);
    expect(rowAt(spacing, 99)).toBe(2);
    expect(rowAt(spacing, 100)).toBe(3);
    expect(visibleRange(spacing, 100, 40, 1)).toEqual([2, 6]);
    expect(visibleRange({ edges: Uint32Array.of(0), base: 32 }, 0, 100)).toEqual([0, 0]);
  });
});

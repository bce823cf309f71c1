import { describe, expect, it } from 'vitest';

import { unwalkableSelection } from './fixtures';
import { editSelection, listSelectionStep } from './selection';

const plain = { altKey: false, shiftKey: false, ctrlKey: false, metaKey: false };
const hotkeyFor = (id: string) => ({ toggleSelectAll: 'Alt+Click', selectRange: 'Shift+Click', unselectRange: 'CmdOrCtrl+Shift+Click' })[id] ?? '';

describe('editSelection', () => {
  it('edits without changing the selection it started from, and reads like the plain set', () => {
    const start = new Set([1, 2, 3]);
    const steps: [[number, boolean][], number[]][] = [
      [[[4, true]], [1, 2, 3, 4]],
      [[[1, false], [5, true]], [2, 3, 4, 5]],
      [[[5, false], [5, true], [9, false]], [2, 3, 4, 5]],
      [[[1, true], [4, false], [5, false]], [1, 2, 3]],
      // More differences than values selected: the same values as a plain set.
      [[[1, false], [2, false], [3, false], [7, true]], [7]],
    ];
    const made: ReadonlySet<number>[] = [];
    let selection: ReadonlySet<number> = start;
    for (const [changes, expected] of steps) {
      selection = editSelection(selection, changes);
      made.push(selection);
      expect([...selection].sort(), JSON.stringify(changes)).toEqual(expected);
      expect(selection.size).toBe(expected.length);
      for (const id of [1, 2, 3, 4, 5, 6, 7, 9]) expect(selection.has(id)).toBe(expected.includes(id));
    }
    expect([...start]).toEqual([1, 2, 3]);
    expect(made.map((s) => [...s].sort())).toEqual(steps.map(([, expected]) => expected));
    expect(editSelection(start, [[2, true]]), 'no change gives the same selection').toBe(start);
  });
});

describe('a click beside a million selected rows', () => {
  const selected = 1_000_000;
  const list = { length: 2 * selected, at: (i: number) => i };
  const table: { name: string; index: number; anchor: number; event: typeof plain; clickSelectsOne?: boolean; size: number; changed: [number, boolean][] }[] = [
    { name: 'a plain click', index: 10, anchor: -1, event: plain, clickSelectsOne: true, size: 1, changed: [[10, true], [11, false]] },
    { name: 'a plain click that flips', index: 10, anchor: -1, event: plain, size: selected - 1, changed: [[10, false], [11, true]] },
    { name: 'a Ctrl click', index: selected + 5, anchor: 3, event: { ...plain, ctrlKey: true }, clickSelectsOne: true, size: selected + 1, changed: [[selected + 5, true], [selected + 6, false]] },
    { name: 'a range', index: selected + 2, anchor: selected - 2, event: { ...plain, shiftKey: true }, size: selected + 3, changed: [[selected - 1, true], [selected + 2, true], [selected + 3, false]] },
    { name: 'an unselect range', index: 20, anchor: 10, event: { ...plain, shiftKey: true, ctrlKey: true }, size: selected - 11, changed: [[9, true], [10, false], [20, false], [21, true]] },
  ];

  it('makes the new selection without walking the old one', () => {
    for (const { name, index, anchor, event, clickSelectsOne = false, size, changed } of table) {
      const step = listSelectionStep(unwalkableSelection(selected), list, index, anchor, event, { clickSelectsOne, hotkeyFor });
      expect(step.anchor, name).toBe(index);
      expect(step.selected.size, name).toBe(size);
      for (const [id, isSelected] of changed) expect(step.selected.has(id), `${name}: ${id}`).toBe(isSelected);
    }
  });
});

import { describe, expect, it } from 'vitest';

import { SharedCodeLists } from './checks';
import { denseIdLimit, IdSet, IdTable } from './rowIds';

// Ids in the typed array, past its end, and the ones a Map holds.
const ids = [0, 1, 7, 1000, 100000, denseIdLimit, -1, 2.5, 2 ** 40];

describe('row id tables', () => {
  it('holds, replaces and removes numbers for ids of every range, and counts them', () => {
    const table = new IdTable(8);
    ids.forEach((id, i) => table.set(id, i + 1));
    expect(ids.map((id) => table.get(id))).toEqual(ids.map((_, i) => i + 1));
    expect(table.size).toBe(ids.length);
    table.set(1000, 42);
    table.set(-1, 0);
    table.set(denseIdLimit + 5, 0);
    expect([table.get(1000), table.get(-1), table.get(3), table.size]).toEqual([42, 0, 0, ids.length - 1]);
    expect(new Map(table.entries()).get(2 ** 40)).toBe(9);
    table.clear();
    expect([table.size, table.get(7), [...table.entries()]]).toEqual([0, 0, []]);
  });

  it('selects the rows that pass the test as a set that iterates its ids', () => {
    const rows = ids.map((id) => ({ id }));
    const set = IdSet.ofRows(rows, (row) => row.id !== 7);
    expect(set.size).toBe(ids.length - 1);
    expect(ids.map((id) => set.has(id))).toEqual(ids.map((id) => id !== 7));
    expect(set.has(8)).toBe(false);
    expect(new Set(set)).toEqual(new Set(ids.filter((id) => id !== 7)));
    expect([set.delete(0), set.delete(0), set.size]).toEqual([true, false, ids.length - 2]);
  });
});

describe('shared checked code lists', () => {
  it('gives one list per distinct codes, and one array per list and state', () => {
    const lists = new SharedCodeLists();
    const basic = ['Basic'];
    const list = lists.of(basic);
    expect([list.checked, list.codes]).toEqual([true, basic]);
    expect(lists.of(['Basic'])).toBe(list);
    const unchecked = list.flipped();
    expect(unchecked).toEqual(['Basic', 'Keep']);
    expect(list.flipped()).toBe(unchecked);
    expect(lists.of(unchecked).checked).toBe(false);
    expect(lists.of(unchecked).flipped()).toEqual(['Basic']);
    expect(lists.of(['Basic', 'Keep']).flipped()).toBe(lists.of(unchecked).flipped());
    expect(lists.of(['DualMono', 'Keep']).flipped()).toEqual(['DualMono', 'Keep', 'NoConvert']);
    expect(lists.of(['DualMono']).flipped()).not.toBe(lists.of(['DualMono', 'Keep']).flipped());
    expect(lists.of(['Keep', 'Basic', 'Keep']).flipped()).toEqual(['Basic']);
  });
});

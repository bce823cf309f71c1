import { describe, expect, it } from 'vitest';

import type { ResultGroup, ResultRow } from './types';
import { compareKeyed, isKeyed, keyedOrder } from './collation';
import { compareColumnValues, groupSorter, layoutGroups, placeholderRow, similarityToKeeper, sortGroups } from './views';
import { makeRow } from './fixtures';

let next = 1;
const row = (extra: Partial<ResultRow> = {}): ResultRow => makeRow({ id: next++, ...extra });
const ids = (groups: ResultGroup[]) => groups.map((g) => g[0].id);

describe('sortGroups', () => {
  it('orders durations by their seconds, not by minutes', () => {
    const groups = ['1:30.000', '0:59.000', '1:05.000'].map((duration) => [row({ duration })]);
    expect(sortGroups(groups, 'duration', 'asc').map((g) => g[0].duration)).toEqual(['0:59.000', '1:05.000', '1:30.000']);
    expect(sortGroups(groups, 'duration', 'desc').map((g) => g[0].duration)).toEqual(['1:30.000', '1:05.000', '0:59.000']);
  });

  it('compares leading numbers by value, else in the locale order, and counts zero as empty', () => {
    const groups = ['10 Door', '9 Door', 'apple', 'Banana'].map((filename) => [row({ filename })]);
    expect(sortGroups(groups, 'filename', 'asc').map((g) => g[0].filename)).toEqual(['9 Door', '10 Door', 'apple', 'Banana']);
    const rates = [96000, 0, 44100].map((samplerate) => [row({ samplerate })]);
    expect(sortGroups(rates, 'samplerate', 'asc').map((g) => g[0].samplerate)).toEqual([0, 44100, 96000]);
    expect(compareColumnValues('2', '2', 'channels')).toBe(0);
  });

  it('sorts the same groups the other way as a fresh sort would, ties in their first order', () => {
    const names = ['b', '10 x', 'a', 'B', '9 x', 'b', '', 'a', 'Zed', '10 x', 'é', 'b'];
    const groups = names.map((filename) => [row({ filename })]);
    const sorter = groupSorter();
    for (const direction of ['asc', 'desc', 'asc', 'desc'] as const)
      expect(ids(sorter(groups, 'filename', direction)), direction).toEqual(ids(sortGroups(groups, 'filename', direction)));
    const durations = ['0:02.000', '0:01.000', '0:02.000', 'x'].map((duration) => [row({ duration })]);
    expect(ids(sorter(durations, 'duration', 'desc'))).toEqual(ids(sortGroups(durations, 'duration', 'desc')));
    expect(ids(sorter(durations, 'duration', 'asc'))).toEqual(ids(sortGroups(durations, 'duration', 'asc')));
  });

  // Many groups are sorted in pieces (runs sorted whole, then merged): the same order as the sort
  // in one go, ties kept in their first order, and kept for the call that follows.
  it('sorts in pieces exactly as in one go', () => {
    const words = ['b', '10 x', 'a', 'B', '9 x', '', 'Zed', 'é', 'Éa', 'ä', '0:02.000', '1:00.000'];
    const count = 40000;
    const groups = Array.from({ length: count }, (_, i) => [
      row({ filename: `${words[(i * 7) % words.length]} ${i % 13}`, duration: words[(i * 5) % words.length], trim: i % 3 ? [i % 11, 0, 0] : undefined }),
    ]);
    for (const key of ['filename', 'duration', 'trim'])
      for (const direction of ['asc', 'desc'] as const) {
        const sorter = groupSorter();
        let pauses = 0;
        const steps = sorter.steps(groups, key, direction);
        let step = steps.next();
        for (; !step.done; step = steps.next()) pauses++;
        expect(pauses, `${key} ${direction} yields`).toBeGreaterThan(2);
        expect(ids(step.value), `${key} ${direction}`).toEqual(ids(sortGroups(groups, key, direction)));
        expect(ids(sorter(groups, key, direction))).toEqual(ids(step.value));
      }
  });

  it('keeps groups without trim last in either direction, and keeps the order for unknown keys', () => {
    const none = [row()];
    const small = [row({ trim: [1, 0] }), row()];
    const big = [row({ trim: [1, 2, 3] })];
    const groups = [none, small, big];
    expect(ids(sortGroups(groups, 'trim', 'asc'))).toEqual(ids([small, big, none]));
    expect(ids(sortGroups(groups, 'trim', 'desc'))).toEqual(ids([big, small, none]));
    expect(ids(sortGroups(groups, 'nonsense', 'desc'))).toEqual(ids(groups));
  });

  it('sorts by peak with rows that are not silent last and a missing peak at -1000', () => {
    const loud = [row({ algorithm: ['Silent'], peak_db: -65 })];
    const missing = [row({ algorithm: ['Silent'] })];
    const other = [row()];
    expect(ids(sortGroups([other, missing, loud], 'peak', 'desc'))).toEqual(ids([loud, missing, other]));
    expect(ids(sortGroups([other, loud, missing], 'peak', 'asc'))).toEqual(ids([missing, loud, other]));
  });

  it('sorts by the lowest likeness to the kept file, groups without likeness last', () => {
    const make = (percent: number): ResultGroup => {
      const keeper = row({ algorithm: ['Keep'] });
      keeper.matches = {};
      return [keeper, row({ matches: { [keeper.id]: percent } })];
    };
    const high = make(97);
    const low = make(82);
    const plain = [row()];
    expect(ids(sortGroups([plain, high, low], 'similarity', 'asc'))).toEqual(ids([low, high, plain]));
  });
});

describe('similarityToKeeper', () => {
  it('gives direct likeness, likeness through a shared copy, and nothing without matches', () => {
    const keeper = row({ id: 100, algorithm: ['Keep'], matches: { '101': 95, '102': 90 } });
    const direct = row({ id: 101, matches: { '100': 95 } });
    const through = row({ id: 103, matches: { '101': 88, '102': 93 } });
    const lonely = row({ id: 104 });
    const result = similarityToKeeper([keeper, direct, through, lonely]);
    expect(result.get(101)).toEqual({ percent: 95, direct: true });
    expect(result.get(103)).toEqual({ percent: 90, direct: false });
    expect(result.has(104)).toBe(false);
    expect(similarityToKeeper([row({ algorithm: ['Keep'] }), direct]).size).toBe(0);
  });
});

describe('layoutGroups', () => {
  it('counts the rows to remove and the checked rows of each job', () => {
    const codes = [
      ['Keep'],
      ['Basic'],
      ['DualMono', 'Keep'],
      ['DualMono', 'Keep', 'NoConvert'],
      ['DualMono', 'Keep', 'NoTrim'],
      ['TrimSilence', 'Keep'],
      ['TrimSilence', 'Keep', 'NoTrim'],
      ['Downsample', 'Keep'],
      ['Downsample', 'Keep', 'NoDownsample'],
      ['DualMono', 'TrimSilence'],
    ];
    const layout = layoutGroups([codes.map((algorithm) => row({ algorithm }))]);
    expect(layout.counts).toEqual({ shown: 10, marked: 2, dualMono: 3, trim: 2, downsample: 1 });
    expect(layoutGroups([]).rows).toEqual([placeholderRow]);
  });
});

describe('the collation table of file names', () => {
  // Random printable-ASCII names, with the letters, digits, spaces and punctuation of real ones.
  function names(count: number): string[] {
    let state = 7;
    const next = () => ((state = (state * 1103515245 + 12345) % 2147483648) / 2147483648);
    const alphabet = 'aAbBzZ19 _-.()[]#&,\'!~+=@%';
    return Array.from({ length: count }, () => Array.from({ length: 1 + Math.floor(next() * 6) }, () => alphabet[Math.floor(next() * alphabet.length)]).join(''));
  }

  it('order printable-ASCII texts as the collator does', () => {
    const collator = new Intl.Collator();
    const list = [...names(3000), ''];
    expect(list.every(isKeyed)).toBe(true);
    for (let i = 1; i < list.length; i++) {
      const [a, b] = [list[i - 1], list[i]];
      expect(Math.sign(compareKeyed(a, b)), `${a} / ${b}`).toBe(Math.sign(collator.compare(a, b)));
    }
    expect(['a', 'Café', 'b', 'x\ty', 'c'].map(isKeyed)).toEqual([true, false, true, false, true]);
  });

  it('order a radix sort of many texts as comparing them does, equal texts in place', () => {
    // Long shared starts, names that are the start of others, and names that differ by case only.
    const list = names(5000).flatMap((name, i) => (i % 3 ? [name] : [`${name}Take`, name.toUpperCase(), `${name}take`]));
    const compared = list.map((_, i) => i).sort((i, j) => compareKeyed(list[i], list[j]));
    expect(Array.from(keyedOrder(list))).toEqual(compared);
  });

  // Names with a leading number that starts with a digit are ordered among themselves by the
  // number first, and in the collator's order among the other names.
  const startsWithNoNumber = (name: string) => !/^\s*[-+.\d]/.test(name);
  const startsWithDigitOrNoNumber = (name: string) => /^\d/.test(name) || startsWithNoNumber(name);
  it.each([
    ['start with no number', startsWithNoNumber],
    ['start with a digit or no number', startsWithDigitOrNoNumber],
  ])('sort names that %s as the collator does, ties kept in place, both ways', (_, keep) => {
    const list = names(2000).filter(keep);
    const groups = list.map((filename, id) => [row({ id, filename })]);
    for (const direction of ['asc', 'desc'] as const) {
      const sign = direction === 'asc' ? 1 : -1;
      const slow = [...groups].sort((a, b) => sign * compareColumnValues(a[0].filename, b[0].filename, 'filename'));
      expect(sortGroups(groups, 'filename', direction).map((g) => g[0].id), direction).toEqual(slow.map((g) => g[0].id));
    }
  });

  it('sort groups of mixed names as comparing through the collator does', () => {
    const list = [...names(500), 'Café', 'cafe', 'Cafe', 'Zebra', 'élan', '10 Door', '9 Door'];
    const groups = list.map((filename) => [row({ filename })]);
    const slow = [...list].sort((a, b) => compareColumnValues(a, b, 'filename'));
    expect(sortGroups(groups, 'filename', 'asc').map((g) => g[0].filename)).toEqual(slow);
  });
});

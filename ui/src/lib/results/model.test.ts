import { describe, expect, it, vi } from 'vitest';

import { memoryStorage } from '../memoryStorage';
import { defaultPreferences, type Preferences } from '../preferences';
import { writable } from '../store';
import { createResultsModel, durationText, mergeRerankedGroups, matchParts, replacementPreview, normalizeGroups } from './model';
import type { ResultGroup, ResultRow } from './types';
import { filterEntries, layoutGroups } from './views';
import { makeRow } from './fixtures';

const row = (id: number, filename: string, algorithm: string[], extra: Partial<ResultRow> = {}): ResultRow =>
  makeRow({ id, filename, algorithm, ...extra });

function makeModel(prefs: Partial<Preferences> = {}, storage = memoryStorage()) {
  const store = writable<Preferences>({ ...defaultPreferences(), ...prefs });
  const model = createResultsModel({
    prefs: store,
    addSafePaths: async (paths) => {
      const current = store.get().safe_folders;
      const fresh = paths.filter((p) => !current.includes(p));
      store.set({ ...store.get(), safe_folders: [...current, ...fresh] });
      return fresh.length;
    },
    removeSafePaths: async () => {},
    storage,
    log: () => {},
  });
  model.hooks.hotkeyFor = (id) => ({ toggleSelectAll: 'Alt+Click', selectRange: 'Shift+Click', unselectRange: 'CmdOrCtrl+Shift+Click' })[id] ?? '';
  return { model, store };
}

const plain = { altKey: false, shiftKey: false, ctrlKey: false, metaKey: false };

describe('setResults', () => {
  it('groups a flat list by file name and duration and opens the Search window when nothing is relevant', () => {
    const { model } = makeModel();
    const openSearch = vi.fn();
    model.hooks.openSearchWindow = openSearch;
    model.setResults([row(1, 'a.wav', ['Keep']), row(2, 'b.wav', ['Keep']), row(3, 'a.wav', ['Keep'])]);
    expect(model.resultsStore.get().map((g) => g.map((r) => r.id))).toEqual([[1, 3], [2]]);
    expect(openSearch).not.toHaveBeenCalled();
    model.setResults([]);
    expect(model.resultsStore.get()).toEqual([]);
    expect(openSearch).toHaveBeenCalledTimes(1);
    model.setResults('nonsense', false);
    expect(openSearch).toHaveBeenCalledTimes(1);
  });

  it('chooses the default sort and clears hand checks, the ranking record and the selection', () => {
    const { model } = makeModel();
    model.sortBy('filename');
    model.setResults([[row(1, 'a', ['Keep'], { trim: [1, 0, 0] })]]);
    expect([model.sortColumnStore.get(), model.sortDirectionStore.get()]).toEqual(['trim', 'desc']);
    model.setResults([[row(1, 'a', ['Keep'], { matches: {} }), row(2, 'b', ['Silent'])]]);
    expect(model.sortColumnStore.get()).toBe('similarity');
    model.rankedWithStore.set({ order: '[]', search: 'database' });
    model.toggleRowCheck(model.resultsStore.get()[0][1]);
    model.setSelection(new Set([1]), 0);
    model.setResults([[row(1, 'a', ['Keep']), row(2, 'b', ['Basic'])]]);
    expect(model.sortColumnStore.get()).toBe('');
    expect(model.sortDirectionStore.get()).toBe('desc');
    expect(model.rankedWithStore.get()).toBeNull();
    expect(model.manualCheckCount()).toBe(0);
    expect(model.selectedItemsStore.get().size).toBe(0);
  });

  it('keeps the kept row it found when the user checks it before the index is built', () => {
    const { model } = makeModel();
    model.setResults([[row(1, 'A', ['Keep']), row(2, 'B', ['Basic'])]]);
    expect(model.keeperIndexReady()).toBe(false);
    const [a, b] = model.resultsStore.get()[0];
    model.toggleRowCheck(a);
    expect(model.whyText(a)).toBe('Marked by you');
    expect(model.whyText(b)).toBe('Duplicate of A (same Filename, Channels, Duration)');
  });

  it('gives rows without a code list an empty one', () => {
    expect(normalizeGroups([[{ id: 1, filename: 'a' }]])[0][0].algorithm).toEqual([]);
  });
});

describe('filters and counts', () => {
  it('counts the views and reasons and shows the Relevant groups whole', () => {
    const { model } = makeModel();
    model.setResults([[row(1, 'A', ['Keep']), row(2, 'B', ['Basic'])], [row(3, 'C', ['Keep'])]]);
    expect(model.filtersStore.get().map((e) => [e.id, e.count])).toEqual([
      ['Relevant', 2],
      ['All', 3],
      ['Keep', 2],
      ['Remove', 1],
      ['spacer', undefined],
      ['Basic', 1],
    ]);
    expect(model.filtersStore.get()[4].name).toBe('──────────');
    expect(model.filteredItemsStore.get().map((r) => r.id)).toEqual([1, 2]);
    model.setFilter('Basic');
    expect(model.filteredItemsStore.get().map((r) => r.id)).toEqual([2]);
    model.setFilter('Silent');
    expect(model.filteredItemsStore.get().map((r) => r.filename)).toEqual(['Filter']);
    model.setFilter('basic');
    expect(model.filteredItemsStore.get().map((r) => r.id)).toEqual([2]);
    model.setFilter('Keep');
    expect(model.filteredItemsStore.get().map((r) => r.id)).toEqual([1, 3]);
  });

  it('refilters Keep and Remove on a check change and counts the shown rows to remove', () => {
    const { model } = makeModel();
    model.setResults([[row(1, 'A', ['Keep']), row(2, 'B', ['Basic']), row(3, 'C', ['Basic'])]]);
    model.setFilter('Remove');
    expect(model.totalChecksStore.get()).toBe(2);
    model.toggleRowCheck(model.filteredItemsStore.get()[0]);
    expect(model.filteredItemsStore.get().map((r) => r.id)).toEqual([3]);
    expect(model.totalChecksStore.get()).toBe(1);
    expect(model.layoutStore.get().positions).toEqual(Uint8Array.of(3));
  });

  it('marks the first and last row of each shown group', () => {
    const { model } = makeModel();
    model.setResults([[row(1, 'A', ['Keep']), row(2, 'B', ['Basic']), row(3, 'C', ['Basic'])], [row(4, 'D', ['Basic'])]]);
    expect([...model.layoutStore.get().positions]).toEqual([1, 0, 2, 7]);
  });
});

describe('counts after check changes', () => {
  // Groups of several rows, a lone kept row (not relevant), lone rows with reasons and the jobs.
  const fixture = (): ResultGroup[] => [
    [row(1, 'A', ['Keep']), row(2, 'B', ['Basic']), row(3, 'C', ['Basic'])],
    [row(4, 'D', ['DualMono', 'Keep']), row(5, 'E', ['Basic'])],
    [row(6, 'F', ['Keep'])],
    [row(7, 'G', ['InvalidPath'])],
    [row(8, 'H', ['TrimSilence', 'Keep'], { trim: [1, 0, 0] }), row(9, 'I', ['Downsample', 'Keep'], { downsample: [48000, 10] })],
    [row(10, 'J', [])],
    // A code list that holds its opt-out code twice, alone and in a group.
    [row(11, 'K', ['Keep', 'Keep'])],
    [row(12, 'L', ['Keep', 'Basic', 'Keep']), row(13, 'M', ['Basic'])],
  ];

  it.each(['Relevant', 'All', 'Keep', 'Remove', 'Basic', 'DualMono'])('under %s follow every change as a fresh count would', (filter) => {
    const { model } = makeModel();
    model.setResults(fixture());
    model.setFilter(filter);
    const rows = model.resultsStore.get().flat();
    // Every row flipped, then every third row again, then a bulk uncheck of all.
    const steps = [...rows.map((r) => () => model.toggleRowCheck(r)), ...rows.filter((_, i) => i % 3 === 0).map((r) => () => model.toggleRowCheck(r))];
    steps.push(() => model.setCheckedWhere(() => true, false));
    // Bulk toggles of the selection: of every other row, then of all shown rows.
    steps.push(() => model.setSelection(new Set(rows.filter((_, i) => i % 2 === 0).map((r) => r.id))), () => model.toggleSelected());
    steps.push(() => model.selectAllShown(), () => model.toggleSelected(), () => model.toggleSelected());
    for (const step of steps) {
      step();
      expect(model.filtersStore.get()).toEqual(filterEntries(model.resultsStore.get()));
      const { shown, marked, dualMono, trim, downsample } = layoutGroups(model.filteredGroupsStore.get()).counts;
      expect(model.shownCountsStore.get()).toEqual({ shown, marked, dualMono, trim, downsample });
      expect(model.totalChecksStore.get()).toBe(marked);
    }
  });

  it('counts again after processing changed rows in place', () => {
    const { model } = makeModel();
    model.setResults(fixture());
    model.setFilter('DualMono');
    expect(model.shownCountsStore.get()).toMatchObject({ shown: 1, dualMono: 1 });
    model.applyConvertedToMono([4]);
    expect(model.filtersStore.get().some((entry) => entry.id === 'DualMono')).toBe(false);
    expect(model.shownCountsStore.get()).toMatchObject({ shown: 0, dualMono: 0 });
  });
});

describe('setResultsInPieces', () => {
  // Enough groups for several steps of a pass, with a likeness column that sets the sort.
  const reply = () =>
    Array.from({ length: 4200 }, (_, g) => [
      row(2 * g + 1, `n${g % 7}`, ['Keep'], { matches: { [2 * g + 2]: 90 + (g % 10) } }),
      row(2 * g + 2, `n${g % 7}`, g % 3 ? ['Basic'] : ['Basic', 'TrimSilence'], { matches: { [2 * g + 1]: 90 + (g % 10) } }),
    ]);
  const state = (model: ReturnType<typeof makeModel>['model']) => ({
    sort: [model.sortColumnStore.get(), model.sortDirectionStore.get()],
    rows: model.filteredItemsStore.get().map((r) => r.id),
    counts: model.shownCountsStore.get(),
    filters: model.filtersStore.get(),
    keeper: model.keeperFor(model.filteredItemsStore.get()[5]),
  });

  it('stores what setResults stores, letting the page run between pieces', async () => {
    const whole = makeModel().model;
    whole.setResults(reply());
    const { model } = makeModel();
    model.sortBy('filename');
    let pauses = 0;
    let clock = 0;
    await model.setResultsInPieces(reply(), true, { pause: async () => void pauses++, now: () => (clock += 20) });
    expect(state(model)).toEqual(state(whole));
    expect(model.keeperIndexReady()).toBe(true);
    expect(pauses).toBeGreaterThan(0);
  });

  it('is dropped when other results are stored meanwhile', async () => {
    const { model } = makeModel();
    let clock = 0;
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const pending = model.setResultsInPieces(reply(), true, { pause: () => held, now: () => (clock += 20) });
    model.setResults([[row(1, 'a', ['Keep']), row(2, 'a', ['Basic'])]]);
    release();
    await pending;
    expect(model.filteredItemsStore.get().map((r) => r.id)).toEqual([1, 2]);
  });
});

describe('checks and selection', () => {
  function loaded() {
    const made = makeModel();
    made.model.setResults([[row(1, 'A', ['Keep']), row(2, 'B', ['Basic']), row(3, 'C', ['Basic']), row(4, 'D', ['DualMono', 'Keep']), row(5, 'E', ['Basic'])]]);
    return { ...made, rows: made.model.filteredItemsStore.get() };
  }

  it('selects by click, range, unselect range and select all', () => {
    const { model, rows } = loaded();
    model.selectRow(rows[1], { ...plain, shiftKey: true });
    expect([...model.selectedItemsStore.get()]).toEqual([2]);
    model.selectRow(rows[3], { ...plain, shiftKey: true });
    expect([...model.selectedItemsStore.get()].sort()).toEqual([2, 3, 4]);
    model.selectRow(rows[2], { ...plain, shiftKey: true, ctrlKey: true });
    expect([...model.selectedItemsStore.get()].sort()).toEqual([2]);
    model.selectRow(rows[0], { ...plain, altKey: true });
    expect(model.selectedItemsStore.get().size).toBe(0);
    model.selectRow(rows[0], { ...plain, altKey: true });
    expect(model.selectedItemsStore.get().size).toBe(5);
    model.selectRow(rows[4], plain);
    expect([...model.selectedItemsStore.get()]).toEqual([5]);
    model.selectRow(rows[0], { ...plain, metaKey: true });
    expect([...model.selectedItemsStore.get()].sort()).toEqual([1, 5]);
    model.clickSelectsOneStore.set(false);
    model.selectRow(rows[2], plain);
    expect([...model.selectedItemsStore.get()].sort()).toEqual([1, 3, 5]);
    model.invertSelection();
    expect([...model.selectedItemsStore.get()].sort()).toEqual([2, 4]);
  });

  it('counts the shown rows through sorts, checks and filters', () => {
    const { model, rows } = loaded();
    const fresh = () => layoutGroups(model.filteredGroupsStore.get()).counts;
    const steps = [
      () => model.sortBy('filename'),
      () => model.toggleRowCheck(rows[1]),
      () => model.sortBy('filename'),
      () => model.toggleRowCheck(rows[3]),
      () => model.setFilter('Basic'),
      () => model.sortBy('path'),
      () => model.setFilter('Relevant'),
      () => model.sortBy('path'),
    ];
    steps.forEach((step, i) => {
      step();
      expect(model.shownCountsStore.get(), `step ${i}`).toEqual(fresh());
    });
  });

  it('checks and unchecks the selected rows and records them as hand checks', () => {
    const { model, rows } = loaded();
    model.setSelection(new Set([1, 2, 4]));
    expect(model.uncheckSelected()).toBe(2);
    expect(rows[3].algorithm).toEqual(['DualMono', 'Keep', 'NoConvert']);
    expect(model.toggleSelected()).toBe(3);
    expect(model.processCounts()).toEqual({ dualMono: 1, trim: 0, downsample: 0 });
    expect(model.manualCheckCount()).toBe(3);
    expect(model.setCheckedWhere((r) => r.filename === 'E', false)).toBe(1);
    expect(model.markRows([rows[2]], false)).toBe(1);
    expect(model.manualCheckCount()).toBe(4);
  });

  it('marks rows Always Safe and unchecks every row under the list, adding nothing for a listed folder', async () => {
    const { model, store } = makeModel({ safe_folders: ['/lib'] });
    model.setResults([[row(1, 'A', ['Keep']), row(2, 'B', ['Basic'])], [row(3, 'C', ['Basic'], { path: '/other' })]]);
    const [, b, c] = model.filteredItemsStore.get();
    expect(await model.markAlwaysSafe([b])).toBe(1); // the test double lists the file itself
    expect(model.isChecked(b)).toBe(false);
    expect(model.isChecked(c)).toBe(true);
    expect(model.isRowAlwaysSafe(b)).toBe(true);
    store.set({ ...store.get(), safe_folders: ['/lib', '/other'] });
    expect(await model.markAlwaysSafe([])).toBe(0);
    expect(model.isChecked(c)).toBe(false);
    expect(model.isRowAlwaysSafe(b)).toBe(false);
  });
});

describe('after processing', () => {
  it('drops removed rows and empty groups and applies conversions, downsamples and trims', () => {
    const { model } = makeModel();
    model.setResults([
      [row(1, 'A', ['Keep']), row(2, 'B', ['Basic'])],
      [row(3, 'C', ['DualMono', 'Keep']), row(4, 'D', ['Downsample', 'Keep', 'NoDownsample'], { downsample: [48000, 10] })],
      [row(5, 'E', ['TrimSilence', 'Keep'], { trim: [1, 2, 0] })],
    ]);
    model.rankedWithStore.set({ order: '[]', search: 'database' });
    model.setSelection(new Set([2, 3]));
    model.removeResultRows([2, 1]);
    expect(model.resultsStore.get().length).toBe(2);
    expect(model.rankedWithStore.get()).toBeNull();
    model.applyConvertedToMono([3]);
    model.applyDownsampled([{ id: 4, rate: 48000 }]);
    model.applyTrimmed([{ id: 5, seconds: 75.4 }]);
    const [[c, d], [e]] = model.resultsStore.get();
    expect([c.channels, c.algorithm]).toEqual(['1', ['Keep']]);
    expect([d.samplerate, d.algorithm, d.downsample]).toEqual(['48000', ['Keep'], undefined]);
    expect([e.duration, e.algorithm, e.trim]).toEqual(['1:15.400', ['Keep'], undefined]);
    expect(model.selectedItemsStore.get().size).toBe(0);
  });

  it.each([
    [5.25, '0:05.250'],
    [75.4, '1:15.400'],
    [59.9996, '1:00.000'],
  ])('writes %s s as %s', (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });
});

describe('the waveform row', () => {
  // A row of an earlier result set is never the waveform row once other results replace them.
  const replacements: [string, (model: ReturnType<typeof makeModel>['model']) => void | Promise<void>][] = [
    ['a new search', (model) => model.setResults([[row(7, 'Other.wav', ['Keep']), row(8, 'Other copy.wav', ['Basic'])]])],
    ['a new search in pieces', (model) => model.setResultsInPieces([[row(1, 'Rain.wav', ['Keep']), row(2, 'Rain copy.wav', ['Basic'])]])],
    ['Load Results', (model) => model.replaceGroups([[row(1, 'Rain.wav', ['Keep']), row(2, 'Rain copy.wav', ['Basic'])]])],
    ['another source', (model) => model.replaceGroups([[row(1, 'Wind.wav', ['Keep']), row(2, 'Wind copy.wav', ['Basic'])]], { url: 'sqlite:///other.sqlite', open: 'open-2' })],
    ['closing the source', (model) => model.clearResults()],
    ['removing its row', (model) => model.removeResultRows([1])],
  ];
  it.each(replacements)('is cleared by %s', async (_, replace) => {
    const { model } = makeModel();
    model.setResults([[row(1, 'Rain.wav', ['Keep']), row(2, 'Rain copy.wav', ['Basic'])]]);
    model.waveformRowStore.set(model.resultsStore.get()[0][0]);
    await replace(model);
    expect(model.waveformRowStore.get()).toBeNull();
  });

  it('stays while its row stays', () => {
    const { model } = makeModel();
    model.setResults([[row(1, 'Rain.wav', ['Keep']), row(2, 'Rain copy.wav', ['Basic']), row(3, 'Rain 2.wav', ['Basic'])]]);
    const shown = model.resultsStore.get()[0][0];
    model.waveformRowStore.set(shown);
    model.removeResultRows([3]);
    model.applyConvertedToMono([1]);
    expect(model.waveformRowStore.get()).toBe(shown);
  });

  it('follows its row into the re-ranked groups', () => {
    const { model } = makeModel();
    model.setResults([[row(1, 'Rain.wav', ['Keep']), row(2, 'Rain copy.wav', ['Basic'])]]);
    model.waveformRowStore.set(model.resultsStore.get()[0][1]);
    model.applyReranked([[row(2, 'Rain copy.wav', ['Keep']), row(1, 'Rain.wav', ['Basic'])]]);
    expect(model.waveformRowStore.get()).toBe(model.resultsStore.get()[0][0]);
  });
});

describe('re-rank', () => {
  it('puts returned groups in place of their on-screen groups by record id', () => {
    const screen: ResultGroup[] = [[row(1, 'a', ['Keep']), row(2, 'b', ['Basic'])], [row(3, 'c', ['Keep'])], [row(4, 'd', ['Keep']), row(5, 'e', ['Basic'])]];
    const returned: ResultGroup[] = [[row(5, 'e', ['Keep']), row(4, 'd', ['Basic'])], [row(2, 'b', ['Keep']), row(1, 'a', ['Basic'])]];
    const merged = mergeRerankedGroups(screen, returned);
    expect(merged.map((g) => g.map((r) => `${r.id}${r.algorithm[0]}`))).toEqual([['2Keep', '1Basic'], ['3Keep'], ['5Keep', '4Basic']]);
  });

  it('places a returned group once when two on-screen groups lead to it', () => {
    const merged = mergeRerankedGroups([[row(1, 'a', [])], [row(2, 'b', [])]], [[row(1, 'a', ['Keep']), row(2, 'b', ['Basic'])]]);
    expect(merged.map((g) => g.map((r) => r.id))).toEqual([[1, 2]]);
  });

  it('stores the merged groups, follows the new order and restores hand checks on request', () => {
    const { model, store } = makeModel();
    model.setResults([[row(1, 'a', ['Keep']), row(2, 'b', ['Basic'])]]);
    model.rankedWithStore.set({ order: JSON.stringify(store.get().preservation_order), search: 'folders' });
    model.toggleRowCheck(model.resultsStore.get()[0][1]);
    store.set({ ...store.get(), preservation_order: [] });
    expect(model.keepOrderChangedStore.get()).toBe(true);
    model.applyReranked([[row(1, 'a', ['Keep']), row(2, 'b', ['Basic'])]]);
    expect(model.keepOrderChangedStore.get()).toBe(false);
    expect(model.rankedWithStore.get()?.search).toBe('folders');
    expect(model.whyText(model.resultsStore.get()[0][1])).toBe('Duplicate of a (same Filename, Channels, Duration)');
    expect(model.isChecked(model.resultsStore.get()[0][1])).toBe(true);
    model.restoreManualChecks();
    expect(model.resultsStore.get()[0].map((r) => model.isChecked(r))).toEqual([false, false]);
  });
});

describe('metadata previews', () => {
  const fields = { find: 'door', replace: 'gate', column: 'Description', case_sensitive: false, mark_dirty: true };
  it('splits the value at every hit and replaces each', () => {
    const subject = { value: 'Door slam, door creak' };
    expect(matchParts(subject, fields)).toEqual([
      { text: 'Door', hit: true },
      { text: ' slam, ', hit: false },
      { text: 'door', hit: true },
      { text: ' creak', hit: false },
    ]);
    expect(replacementPreview(subject, fields).text).toBe('gate slam, gate creak');
    expect(replacementPreview(subject, { ...fields, case_sensitive: true }).text).toBe('Door slam, gate creak');
    expect(replacementPreview({ value: 'Window' }, fields)).toEqual({ text: 'Window', parts: [{ text: 'Window', hit: false }], unchanged: true });
    expect(replacementPreview({ value: 'door' }, { ...fields, replace: '' }).parts).toEqual([]);
  });
});

import { describe, expect, it } from 'vitest';

import { assistantRowPath, getResults, resultsSummary, setChecked, type AssistantResultsView } from './assistantResults';
import { defaultPreferences, type Preferences } from './preferences';
import { makeRow } from './results/fixtures';
import { createResultsModel } from './results/model';
import type { ResultGroup, ResultRow } from './results/types';
import { writable } from './store';

const row = (id: number, path: string, algorithm: string[], extra: Partial<ResultRow> = {}): ResultRow =>
  makeRow({ id, path, filename: `f${id}.wav`, algorithm, ...extra });

function onScreen(groups: ResultGroup[], selected: number[] = []) {
  const store = writable<Preferences>({ ...defaultPreferences(), search_type: 'duplicates' });
  const model = createResultsModel({
    prefs: store,
    addSafePaths: async () => 0,
    removeSafePaths: async () => {},
    storage: { getItem: () => null, setItem: () => {} },
    log: () => {},
  });
  model.setResults(groups, false);
  model.setSelection(new Set(selected));
  const view: AssistantResultsView = {
    groups: () => model.groups(),
    selected: () => model.selectedItemsStore.get(),
    searchType: () => store.get().search_type,
    keepOrderChanged: () => model.keepOrderChangedStore.get(),
    whyText: (r) => model.whyText(r),
    setCheckedWhere: (test, checked) => model.setCheckedWhere(test, checked),
  };
  return { model, view };
}

describe('results summary', () => {
  it('says there are no results, else counts rows, groups, marks, reasons and drives', () => {
    expect(resultsSummary(onScreen([]).view)).toEqual({ results: false, note: 'No results on screen: run a search in Velmara first.' });
    const { view } = onScreen(
      [
        [row(1, '/Volumes/Lib/a', ['Keep']), row(2, '/Volumes/Lib/b', ['Basic']), row(3, '/Volumes/Ext/c', ['Basic'])],
        [row(4, '/home/me', ['InvalidPath'])],
        [row(5, '/home/me', ['OfflineCopy', 'Keep'])],
      ],
      [2, 4],
    );
    expect(resultsSummary(view)).toEqual({
      results: true,
      search_type: 'duplicates',
      records: 5,
      groups: 1,
      marked_for_processing: 3,
      selected: 2,
      by_reason: [
        { reason: 'Duplicates', count: 2 },
        { reason: 'Missing files', count: 1 },
        { reason: 'Duplicates on unconnected drives', count: 1 },
      ],
      marked_by_drive: [
        { drive: 'Lib', count: 1 },
        { drive: 'Ext', count: 1 },
        { drive: 'another drive', count: 1 },
      ],
      keep_order_changed_since_search: false,
    });
  });

  it('writes a row path without doubling the separator or the file name', () => {
    const table: [string, string, string][] = [
      ['/lib', 'a.wav', '/lib/a.wav'],
      ['/lib/', 'a.wav', '/lib/a.wav'],
      ['/lib/a.wav', 'a.wav', '/lib/a.wav'],
      ['', 'a.wav', 'a.wav'],
    ];
    for (const [path, filename, expected] of table) expect(assistantRowPath({ path, filename })).toBe(expected);
  });
});

describe('get_results', () => {
  const groups = () => [
    Array.from({ length: 150 }, (_, i) => row(i + 1, i < 75 ? '/Volumes/One/sfx' : '/Volumes/Two/sfx', i === 0 ? ['Keep'] : ['Basic'])),
    [row(500, '/home/me/Music', ['OfflineFile', 'Keep'], { value: 'door' })],
  ];

  it('takes at most 100 rows, and its defaults for a limit or offset that is not a whole number of at least 0', () => {
    const { view } = onScreen(groups());
    const table: [Record<string, unknown>, number, number | undefined, boolean][] = [
      [{ limit: 500 }, 100, 1, true],
      [{}, 20, 1, true],
      [{ limit: 0 }, 20, 1, true],
      [{ limit: -5 }, 20, 1, true],
      [{ limit: 2.5 }, 20, 1, true],
      [{ limit: '7' }, 20, 1, true],
      [{ limit: 5, offset: -3 }, 5, 1, true],
      [{ limit: 5, offset: 1.5 }, 5, 1, true],
      [{ limit: 5, offset: 148 }, 3, 149, false],
      [{ offset: 151 }, 0, undefined, false],
    ];
    for (const [payload, shown, first, more] of table) {
      const answer = getResults(payload, view);
      expect(answer.total, JSON.stringify(payload)).toBe(151);
      expect((answer.records as unknown[]).length, JSON.stringify(payload)).toBe(shown);
      expect((answer.records as { recid: number }[])[0]?.recid, JSON.stringify(payload)).toBe(first);
      expect(answer.more, JSON.stringify(payload)).toBe(more);
    }
  });

  it('filters by selection, ids, reason code or menu name, mark, drive and path', () => {
    const { view } = onScreen(groups(), [3, 4, 500]);
    const ids = (payload: Record<string, unknown>) => (getResults({ limit: 100, ...payload }, view).records as { recid: number }[]).map((r) => r.recid);
    expect(ids({ selected: true })).toEqual([3, 4, 500]);
    expect(ids({ recids: [2, '500', 9999] })).toEqual([2, 500]);
    expect(ids({ reason: 'files on UNCONNECTED drives' })).toEqual([500]);
    expect(ids({ reason: 'offlinefile' })).toEqual([500]);
    expect(ids({ reason: 'no such reason' })).toEqual([]);
    expect(ids({ marked: false })).toEqual([1, 500]);
    expect(ids({ marked: true, drive: 'two', offset: 73 })).toEqual([149, 150]);
    expect(ids({ drive: '/home/me' })).toEqual([500]);
    expect(ids({ path_contains: 'MUSIC', selected: true })).toEqual([500]);
    expect(getResults({ recids: [500] }, view).records).toEqual([
      { recid: 500, path: '/home/me/Music/f500.wav', marked: false, why: 'Drive not connected: connect it and search again', value: 'door' },
    ]);
  });
});

describe('set_checked', () => {
  it('refuses without results or without saying which rows', () => {
    expect(() => setChecked({ recids: [1], checked: true }, onScreen([]).view)).toThrow('No results on screen');
    const { view } = onScreen([[row(1, '/a', ['Basic'])]]);
    for (const payload of [{ checked: true }, { marked: true, checked: false }, { selected: false, checked: true }])
      expect(() => setChecked(payload, view)).toThrow('Say which rows: recids, reason, drive, path_contains or selected');
  });

  it('needs checked and reads its keys strictly, changing nothing on a refusal', () => {
    const { view } = onScreen([[row(1, '/a', ['Keep']), row(2, '/a', ['Basic'])]]);
    const table: [Record<string, unknown>, string][] = [
      [{ recids: [2] }, 'Give checked: true or false'],
      [{ recids: [2], checked: 'false' }, 'checked: use true or false, not "false"'],
      [{ recids: '2', checked: false }, 'recids: use a list of record ids, not "2"'],
      [{ recids: [2], reason: 5, checked: false }, 'reason: use a text, not 5'],
      [{ path_contains: '/a', selected: 'yes', checked: false }, 'selected: use true or false, not "yes"'],
    ];
    for (const [payload, error] of table) expect(() => setChecked(payload, view)).toThrow(error);
    expect(getResults({ marked: true }, view).total, 'row 2 is still marked').toBe(1);
  });

  it('keeps the last copy of a group and cannot mark a lone kept row', () => {
    const { view } = onScreen([
      [row(1, '/a', ['Keep']), row(2, '/a', ['Basic'])],
      [row(3, '/a', ['Keep'])],
      [row(4, '/a', ['Keep']), row(5, '/a', ['Basic', 'Keep']), row(6, '/a', ['DualMono', 'Keep', 'NoConvert'])],
    ]);
    const answer = setChecked({ recids: [1, 3, 4, 5, 6], checked: true }, view);
    expect(answer).toEqual({
      changed: 2,
      marked_for_processing: 3,
      not_marked: { not_duplicates: 1, last_copy_kept_in_groups: 2 },
      note: 'Only rows in a duplicate group or with a reason can be marked, and each group keeps at least one copy. If the user really wants one of these marked, they can tick it in Velmara.',
    });
    const marked = (getResults({ marked: true }, view).records as { recid: number }[]).map((r) => r.recid);
    expect(marked).toEqual([2, 5, 6]);
  });

  it('unchecks every matching row and counts what changed', () => {
    const { view } = onScreen([[row(1, '/a', ['Keep']), row(2, '/a', ['Basic']), row(3, '/b', ['Basic'])]]);
    expect(setChecked({ path_contains: '/a', checked: false }, view)).toEqual({ changed: 1, marked_for_processing: 1 });
    expect(setChecked({ reason: 'Duplicates', checked: true }, view)).toEqual({ changed: 1, marked_for_processing: 2 });
  });
});

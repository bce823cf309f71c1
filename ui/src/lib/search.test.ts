import { describe, expect, it } from 'vitest';

import { createSources } from './database';
import { memoryStorage } from './memoryStorage';
import { createPreferences } from './preferences';
import {
  createSearchFlow,
  driveOfPath,
  offlineQuestion,
  savedDataQuestion,
  type RankedWith,
  type ResultGroup,
  type ResultRow,
  type ResultsHandOff,
} from './search';
import { createStatus, statusTitle } from './status';
import { writable } from './store';

const row = (id: number, path: string, ...algorithm: string[]): ResultRow => ({ id, path, filename: `f${id}.wav`, algorithm });

// The results model as far as the search road uses it: checks move Keep, hand checks are
// recorded in `manual`, re-ranked groups replace the stored ones.
function fakeResults(prefs: { get(): { preservation_order: unknown } }) {
  const rankedWithStore = writable<RankedWith | null>(null);
  const model = {
    stored: [] as ResultGroup[],
    manual: new Map<ResultRow['id'], boolean>(),
    rankedWithStore,
    keepOrderChangedStore: {
      subscribe: (run: (v: boolean) => void) => rankedWithStore.subscribe(() => run(model.keepOrderChangedStore.get())),
      get: () => rankedWithStore.get() !== null && rankedWithStore.get()!.order !== JSON.stringify(prefs.get().preservation_order),
    },
    clearResults: () => {
      model.stored = [];
      rankedWithStore.set(null);
    },
    setResults: (groups: unknown) => {
      model.stored = groups as ResultGroup[];
      model.manual.clear();
      rankedWithStore.set(null);
    },
    groups: () => model.stored,
    applyReranked: (groups: unknown) => {
      model.stored = groups as ResultGroup[];
      rankedWithStore.set({ ...rankedWithStore.get()!, order: JSON.stringify(prefs.get().preservation_order) });
    },
    markRows: (rows: ResultRow[], checked: boolean) => {
      for (const target of rows) target.algorithm = checked ? target.algorithm.filter((c) => c !== 'Keep') : [...target.algorithm, 'Keep'];
      return rows.length;
    },
    manualCheckCount: () => model.manual.size,
    restoreManualChecks: () => {
      const rows = new Map(model.stored.flat().map((r) => [r.id, r]));
      for (const [id, checked] of model.manual) {
        const target = rows.get(id);
        if (target) model.markRows([target], checked);
      }
    },
    forgetManualChecks: () => model.manual.clear(),
  };
  return model satisfies ResultsHandOff;
}

type Reply = (args: Record<string, unknown>) => unknown;

function setup(replies: Record<string, Reply> = {}, answers: string[] = []) {
  const storage = memoryStorage();
  const prefs = createPreferences({ storage, emit: async () => undefined, log: () => undefined });
  const status = createStatus(() => undefined);
  const calls: [string, Record<string, unknown>][] = [];
  const asked: { text: string; title?: string; buttons?: string[] }[] = [];
  const invoke = async <T,>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([name, args]);
    const defaults: Record<string, Reply> = {
      open_db: ({ url }) => (url === 'Folder Search' ? 'File System Search' : 'Main'),
      get_db_size: () => 10,
      get_columns: () => [],
      velmara_problem: () => null,
      cancel_search: () => 'Search Canceled',
    };
    const reply = replies[name] ?? defaults[name];
    if (!reply) throw `no reply for ${name}`;
    return (await reply(args)) as T;
  };
  const message = async (text: string, options: { title?: string; buttons?: string[] } = {}) => {
    asked.push({ text, title: options.title, buttons: options.buttons });
    return answers.shift() ?? options.buttons?.[0] ?? 'OK';
  };
  const sources = createSources({
    invoke,
    prefs,
    status,
    storage,
    message,
    chooseFilesAndFolders: async () => null,
    openFile: async () => null,
    homeFolder: async () => null,
    log: () => undefined,
  });
  const results = fakeResults(prefs.store);
  const flow = createSearchFlow({ invoke, prefs, status, sources, results, message, session: memoryStorage(), log: () => undefined });
  return { flow, prefs, status, sources, results, calls, asked };
}

const duplicates: ResultGroup[] = [[row(1, '/lib/a', 'Keep'), row(2, '/lib/b', 'Basic')]];

describe('one search', () => {
  it('sends the switches without folders for a database and stores relevant groups', async () => {
    const { flow, sources, results, calls, status, prefs } = setup({ search: () => duplicates });
    await sources.setDatabase('sqlite:///db/Main.sqlite');
    expect(await flow.runSearch(true)).toBe(true);
    const search = calls.find((c) => c[0] === 'search')![1];
    expect(Object.keys(search)).toEqual(['enabled', 'pref']);
    expect((search.enabled as Record<string, unknown>).basic).toBe(true);
    expect(results.stored).toHaveLength(1);
    expect(flow.rankedWithStore.get()).toEqual({ order: JSON.stringify(prefs.store.get().preservation_order), search: 'database' });
    expect(status.showStatus.get()).toBe(false);
  });

  it('shows the page’s own steps once the back end is done: the gauge reads below 100 until the rows are stored', async () => {
    const handlers = new Map<string, (event: { payload: unknown }) => void>();
    const { flow, sources, results, status } = setup({
      search: async () => {
        handlers.get('search-status')!({ payload: { progress: 100, message: 'Conversion complete', stage: 'Converting' } });
        return duplicates;
      },
    });
    await status.installSearchListeners(async (event, handler) => (handlers.set(event, handler), () => undefined));
    await sources.setDatabase('sqlite:///db/Main.sqlite');
    const shown: string[] = [];
    status.progress.subscribe((p) => results.stored.length === 0 && status.showStatus.get() && shown.push(`${p.searchProgress} ${p.searchStage}: ${p.searchMessage}`));
    expect(await flow.runSearch(true)).toBe(true);
    expect(shown.filter((line) => line.startsWith('100'))).toEqual([]);
    expect(shown.slice(-2)).toEqual(['99 Receiving results: Reading the results of the search…', '99 Showing results: Building the table of 2 records…']);
    // After the reply the back end's own steps count again.
    handlers.get('search-status')!({ payload: { progress: 100, message: 'Done', stage: 'Other' } });
    expect(status.progress.get().searchProgress).toBe(100);
  });

  it('runs a folder search with its folders and counts the groups as its size', async () => {
    const { flow, sources, calls } = setup({ search: () => [...duplicates, [row(3, '/x', 'Keep'), row(4, '/y', 'Basic')]] });
    await flow.runSearch(true, ['/sfx']);
    expect(calls.find((c) => c[0] === 'search')![1].folders).toEqual(['/sfx']);
    expect(sources.databaseStore.get()).toMatchObject({ name: 'File System Search', size: 2 });
    expect(flow.isFilesOnly.get()).toBe(true);
    expect(flow.rankedWithStore.get()?.search).toBe('folders');
  });

  it('reports groups with only kept rows as no results', async () => {
    const { flow, sources, results, asked } = setup({ search: () => [[row(1, '/a', 'Keep')]] });
    await sources.setDatabase('sqlite:///db/Main.sqlite');
    expect(await flow.runSearch(true)).toBe(false);
    expect(results.stored).toEqual([]);
    expect(asked.map((a) => a.text)).toEqual(['No results found for the current search criteria.']);
  });

  it('ends a cancelled search silently and shows other errors as Search Stopped', async () => {
    const cancelled = setup({ search: () => Promise.reject('Aborted') });
    await cancelled.sources.setDatabase('sqlite:///db/Main.sqlite');
    expect(await cancelled.flow.runSearch(true)).toBe(false);
    expect(cancelled.asked).toEqual([]);
    expect(cancelled.status.showStatus.get()).toBe(false);

    const failed = setup({ search: () => Promise.reject('Database query failed: disk I/O error') });
    await failed.sources.setDatabase('sqlite:///db/Main.sqlite');
    await failed.flow.runSearch(true);
    expect(failed.asked).toEqual([{ text: 'Database query failed: disk I/O error', title: 'Search Stopped', buttons: undefined }]);

    const assistant = setup({ search: () => Promise.reject('Aborted') });
    await assistant.sources.setDatabase('sqlite:///db/Main.sqlite');
    await expect(assistant.flow.runSearch(false)).rejects.toBe('Aborted');
  });

  it('says why when the database no longer opens, and does not search', async () => {
    const refusal = 'Main.sqlite is not a Soundminer database: it has no table justinmetadata.';
    let opens = 0;
    const { flow, sources, calls, asked } = setup({ open_db: () => (opens++ === 0 ? 'Main' : Promise.reject(refusal)), search: () => duplicates });
    await sources.setDatabase('sqlite:///db/Main.sqlite');
    expect(await flow.runSearch(true)).toBe(false);
    expect(asked.map((a) => a.text)).toEqual([refusal]);
    expect(calls.some((c) => c[0] === 'search')).toBe(false);
  });

  it('turns the Search action into a cancel while a search runs', async () => {
    let finish: (groups: ResultGroup[]) => void = () => undefined;
    const { flow, sources, status, calls } = setup({ search: () => new Promise((resolve) => (finish = resolve)) });
    await sources.setDatabase('sqlite:///db/Main.sqlite');
    const running = flow.toggleSearch();
    await new Promise((r) => setTimeout(r, 0));
    expect(status.showStatus.get()).toBe(true);
    expect(status.searchWindowOpen.get()).toBe(false);
    await flow.toggleSearch();
    expect(status.cancelling.get()).toBe(true);
    expect(statusTitle(status.progress.get(), status.cancelling.get())).toBe('Cancelling…');
    expect(calls.filter((c) => c[0] === 'search')).toHaveLength(1);
    finish([]);
    await running;
    expect(status.cancelling.get()).toBe(false);
  });

  it('opens the chooser instead of searching when there is no source', async () => {
    const { flow, calls, status } = setup();
    status.searchWindowOpen.set(false);
    await flow.runChosenSearch();
    expect(calls.map((c) => c[0])).toEqual(['get_database_folder']);
    expect(status.searchWindowOpen.get()).toBe(true);
  });
});

describe('saved audio data on an unconnected drive', () => {
  const deep = async (answer: string, move: Reply = () => ({})) => {
    const t = setup({ velmara_problem: () => 'The saved audio data is on a drive that isn\u2019t connected', velmara_move: move, search: () => [] }, [answer]);
    await t.prefs.updatePreference('search_type', 'audio');
    await t.sources.setDatabase('sqlite:///db/Main.sqlite');
    t.calls.length = 0;
    await t.flow.runSearch(true);
    return t;
  };

  it('asks with the three buttons and searches only as answered', async () => {
    const connect = await deep('Cancel Search');
    expect(connect.asked[0]).toMatchObject({ title: 'Saved Audio Data', buttons: ['Cancel Search', 'Search Without Saving', 'Create New Saved Data'] });
    expect(connect.calls.map((c) => c[0])).toEqual(['velmara_problem']);

    const without = await deep('Search Without Saving');
    expect(without.calls.map((c) => c[0]).filter((n) => n.startsWith('velmara') || n === 'search')).toEqual(['velmara_problem', 'search']);

    const fresh = await deep('Create New Saved Data');
    expect(fresh.calls.find((c) => c[0] === 'velmara_move')![1]).toEqual({ folder: null, useExisting: true });
    expect(fresh.calls.some((c) => c[0] === 'search')).toBe(true);

    const failed = await deep('Create New Saved Data', () => Promise.reject('disk full'));
    expect(failed.calls.some((c) => c[0] === 'search')).toBe(false);
    expect(failed.asked[1].text).toBe('Could not create new saved audio data: disk full');
  });

  it('writes the question as the problem and three paragraphs', () => {
    const text = savedDataQuestion('It is on /media/u/Drive');
    expect(text.split('\n\n')).toHaveLength(4);
    expect(text.startsWith('It is on /media/u/Drive.\n\nTo use it, cancel the search')).toBe(true);
  });
});

describe('offline marking', () => {
  it.each([
    ['/Volumes/SFX/a.wav', 'SFX'],
    ['/media/anna/Field Drive/x/a.wav', 'Field Drive'],
    ['/run/media/anna/LIB/a.wav', 'LIB'],
    ['/mnt/archive/a.wav', 'archive'],
    ['D:\\SFX\\a.wav', 'D:'],
    ['/home/anna/a.wav', 'another drive'],
    ['/media/anna', 'another drive'],
  ])('%s lies on %s', (path, drive) => {
    expect(driveOfPath(path)).toBe(drive);
  });

  it('lists drives by count with separators and words one row in the singular', () => {
    const many = offlineQuestion('OfflineFile', [...Array(1200).fill('/mnt/big/a.wav'), '/media/u/Small/b.wav']);
    expect(many).toContain('1,201 files are on a drive');
    expect(many).toContain('\n\n  • big: 1,200\n  • Small: 1\n\nMark them for removal? Processing removes');
    const one = offlineQuestion('OfflineCopy', ['/mnt/big/a.wav']);
    expect(one.startsWith('1 duplicate is on a drive that isn\'t connected, so it couldn\'t be checked. Your Keep Order picked a keeper in its group, and this one was left unmarked.')).toBe(true);
    expect(one).toContain('Mark it for removal too? ');
  });

  it('asks once per set of results and checks the kept offline rows on yes', async () => {
    const groups = () => [[row(1, '/lib', 'Keep'), row(2, '/mnt/off', 'OfflineCopy', 'Keep'), row(3, '/lib/b', 'Basic')]];
    const t = setup({ search: groups, rerank_results: groups }, ['Mark for Removal']);
    await t.sources.setDatabase('sqlite:///db/Main.sqlite');
    await t.flow.runSearch(true);
    expect(t.asked.map((a) => a.title)).toEqual(['Offline Duplicates']);
    expect(t.results.stored[0][1].algorithm).toEqual(['OfflineCopy']);
    await t.prefs.updatePreference('preservation_order', []);
    expect(await t.flow.rerankOnScreen()).toBe('done');
    expect(t.asked).toHaveLength(1);
    expect(t.results.stored[0][1].algorithm).toEqual(['OfflineCopy']);
  });

  it('asks about offline files only for rows the first answer left kept', async () => {
    const groups = () => [[row(1, '/lib', 'Keep'), row(2, '/mnt/off', 'OfflineCopy', 'OfflineFile', 'Keep')], [row(3, '/mnt/off/b', 'OfflineFile', 'Keep')]];
    const t = setup({ search: groups }, ['Mark for Removal', 'Keep Them']);
    await t.sources.setDatabase('sqlite:///db/Main.sqlite');
    await t.flow.runSearch(true);
    expect(t.asked.map((a) => a.title)).toEqual(['Offline Duplicates', 'Files on Unconnected Drives']);
    expect(t.asked[1].text.startsWith('1 ')).toBe(true);
    expect(t.results.stored[1][0].algorithm).toEqual(['OfflineFile', 'Keep']);
  });
});

describe('re-ranking on screen', () => {
  it('offers Search Again for a column the search did not read, and runs the same kind of search', async () => {
    let searches = 0;
    const t = setup({ search: () => (searches++, duplicates), rerank_results: () => Promise.reject('search-again:BWDate') }, ['Search Again']);
    await t.flow.runSearch(true, ['/sfx']);
    await t.prefs.updatePreference('preservation_order', [{ column: 'BWDate', operator: 'Largest', variable: '' }]);
    expect(t.flow.keepOrderChangedStore.get()).toBe(true);
    await t.flow.updateResults();
    expect(t.asked[0]).toMatchObject({ text: "Your Keep Order now uses BWDate, which this search didn't read. Search again to use it.", buttons: ['Search Again', 'Cancel'] });
    expect(searches).toBe(2);
    expect(t.calls.filter((c) => c[0] === 'search').every((c) => Array.isArray(c[1].folders))).toBe(true);
  });

  it('restores the rows the user changed with Keep My Choices, and drops them otherwise', async () => {
    const reply = () => [[row(1, '/a', 'Basic'), row(2, '/b', 'Keep')]];
    for (const [answer, expected] of [
      ['Keep My Choices', ['Basic', 'Keep']],
      ['Use New Keep Order', ['Basic']],
    ] as const) {
      const t = setup({ search: () => duplicates.map((g) => g.map((r) => ({ ...r, algorithm: [...r.algorithm] }))), rerank_results: reply }, [answer]);
      await t.sources.setDatabase('sqlite:///db/Main.sqlite');
      await t.flow.runSearch(true);
      t.results.manual.set(1, false);
      expect(await t.flow.rerankOnScreen()).toBe('done');
      expect(t.asked[0].text).toBe('You checked or unchecked 1 row yourself. Keep that choice, or let the new Keep Order decide every row?');
      expect(t.results.stored[0][0].algorithm).toEqual(expected);
      expect(t.flow.keepOrderChangedStore.get()).toBe(false);
    }
  });

  it('answers the assistant with error texts instead of dialogs', async () => {
    const t = setup({ search: () => duplicates, rerank_results: () => Promise.reject('no-search') });
    await expect(t.flow.rerankOnScreen({ keepMyChoices: true })).rejects.toEqual(new Error("These results can't be updated: run a Duplicates or Similarity search first"));
    await t.sources.setDatabase('sqlite:///db/Main.sqlite');
    await t.flow.runSearch(true);
    await expect(t.flow.rerankOnScreen({ keepMyChoices: true })).rejects.toEqual(new Error("These results can't be updated any more: run the search again"));
    expect(t.flow.rankedWithStore.get()).toBeNull();
    expect(t.asked).toEqual([]);
  });
});

describe('progress events', () => {
  it('copies the three events into the progress record and installs once', async () => {
    const handlers = new Map<string, (e: { payload: unknown }) => void>();
    const logged: string[] = [];
    const status = createStatus((m) => logged.push(m));
    const listen = async (event: string, handler: (e: { payload: unknown }) => void) => {
      handlers.set(event, handler);
      return () => undefined;
    };
    await status.installSearchListeners(listen);
    await status.installSearchListeners(listen);
    expect(logged).toEqual(['Search listeners already initialized']);
    handlers.get('search-status')!({ payload: { stage: 'Gathering records', progress: 42, message: 'Reading records' } });
    handlers.get('search-sub-status')!({ payload: { stage: 'Gathering records', progress: 7, message: '1,000 of 14,000' } });
    handlers.get('search-reason')!({ payload: { reason: 'Nothing matched', detail: 'Every record is unique' } });
    expect(status.progress.get()).toMatchObject({ searchProgress: 42, searchStage: 'Gathering records', subsearchMessage: '1,000 of 14,000' });
    expect(status.noResultsReason.get()).toEqual({ reason: 'Nothing matched', detail: 'Every record is unique' });
  });
});

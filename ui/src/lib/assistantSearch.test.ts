import { describe, expect, it } from 'vitest';

import type { AssistantResultsView } from './assistantResults';
import { createAssistantSearch, proposalText, runSearchChanges, savedDataRefusal } from './assistantSearch';
import { classifyPickedPaths, createSources } from './database';
import { memoryStorage } from './memoryStorage';
import { createMetadata } from './metadata';
import { createPreferences, defaultPreferences, type Preferences } from './preferences';
import { makeRow } from './results/fixtures';
import { createResultsModel } from './results/model';
import type { ResultGroup, ResultRow } from './results/types';
import { createSearchFlow } from './search';
import { sourceTexts } from './resultsSource';
import { createStatus } from './status';

type Reply = (args: Record<string, unknown>) => unknown;

const row = (id: number, path: string, ...algorithm: string[]): ResultRow => makeRow({ id, path, filename: `f${id}.wav`, algorithm });

// The main window's search road over a scripted back end, as the page wires it.
function mainWindow(replies: Record<string, Reply> = {}, answers: string[] = []) {
  const storage = memoryStorage();
  const prefs = createPreferences({ storage, emit: async () => undefined, log: () => undefined });
  const status = createStatus(() => undefined);
  const calls: string[] = [];
  const asked: { text: string; title?: string; buttons?: string[] }[] = [];
  const invoke = async <T,>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push(name);
    const defaults: Record<string, Reply> = {
      open_db: ({ url }) => (url === 'Folder Search' ? 'File System Search' : 'Main'),
      get_db_size: () => 10,
      get_columns: () => [],
      velmara_problem: () => null,
      check_legacy_data: () => [],
    };
    const reply = replies[name] ?? defaults[name];
    if (!reply) throw `no reply for ${name}`;
    return (await reply(args)) as T;
  };
  const message = async (text: string, options: { title?: string; buttons?: string[] } = {}) => {
    asked.push({ text, title: options.title, buttons: options.buttons });
    return answers.shift() ?? options.buttons?.[0] ?? 'OK';
  };
  const opened = { process: 0, cleanup: 0, cleanupAll: 0, offeredOnOpen: 0 };
  // The popup's own guard, shut while a source opens.
  let shut = false;
  const results = createResultsModel({ prefs: prefs.store, addSafePaths: async () => 0, removeSafePaths: async () => {}, storage, log: () => {} });
  const sources = createSources({
    invoke,
    prefs,
    status,
    storage,
    message,
    chooseFilesAndFolders: async () => null,
    openFile: async () => null,
    homeFolder: async () => null,
    clearResults: () => results.clearResults(),
    offerLegacyCleanup: async () => void opened.offeredOnOpen++,
    log: () => undefined,
  });
  const search = createSearchFlow({ invoke, prefs, status, sources, results, message, session: memoryStorage(), log: () => undefined });
  const metadata = createMetadata({
    invoke,
    prefs: prefs.store,
    fields: search.metadataFields,
    isRemove: search.isRemove,
    results,
    shownRows: () => results.filteredItemsStore.get(),
    sourceRecord: () => sources.databaseStore.get(),
    ensureDatabaseOpen: () => sources.ensureDatabaseOpen(),
    message,
    confirm: async () => true,
    showStatus: (shown) => status.setShowStatus(shown),
  });
  const view: AssistantResultsView = {
    groups: () => results.groups(),
    selected: () => results.selectedItemsStore.get(),
    searchType: () => prefs.store.get().search_type,
    keepOrderChanged: () => results.keepOrderChangedStore.get(),
    whyText: (r) => results.whyText(r),
    setCheckedWhere: (test, checked) => results.setCheckedWhere(test, checked),
  };
  const handlers = createAssistantSearch({
    invoke,
    message,
    prefs,
    view,
    status,
    sources,
    search,
    results,
    findMetadata: () => metadata.runMetadataSearch(false, { throwErrors: true }),
    openProcessPopup: () => !shut && (opened.process++, true),
    legacy: { offerLegacyCleanup: async () => void opened.cleanup++, offerLegacyCleanupAll: async () => void opened.cleanupAll++ },
  });
  return { handlers, prefs, status, sources, search, results, calls, asked, opened, shutProcessWindow: () => (shut = true) };
}

const algorithm = (prefs: Preferences, id: string) => prefs.algorithms.find((a) => a.id === id)!;

describe('run_search options', () => {
  it('maps the modes and options onto the preferences', () => {
    const table: [Record<string, unknown>, (after: Preferences) => void][] = [
      [{ type: 'audio', audio_mode: 'silent' }, (p) => expect([p.search_type, p.cleanup_mode, p.deep_mode, p.audio_mode]).toEqual(['cleanup', 'deep', 'dead_air', 'exact'])],
      [{ type: 'audio', audio_mode: 'trim' }, (p) => expect([p.search_type, p.deep_mode]).toEqual(['cleanup', 'trim'])],
      [{ type: 'cleanup', deep_mode: 'trim_gaps' }, (p) => expect([p.deep_mode, algorithm(p, 'trim').trim_gaps]).toEqual(['trim', true])],
      [{ type: 'cleanup', deep_mode: 'trim_ends', trim_gaps: true }, (p) => expect(algorithm(p, 'trim').trim_gaps).toBe(false)],
      [{ type: 'cleanup', missing_files: true }, (p) => expect([p.cleanup_mode, algorithm(p, 'invalidpath').enabled]).toEqual(['basic', true])],
      [{ type: 'audio', audio_mode: 'similar', similar_mode: 'careful' }, (p) => expect([p.search_type, p.audio_mode, p.similar_careful]).toEqual(['audio', 'similar', true])],
      [
        { type: 'duplicates', common_suffixes: true, audiosuite_tags: false, shorter_than: 2, longer_than: 0 },
        (p) =>
          expect([algorithm(p, 'filename').enabled, algorithm(p, 'audiosuite').enabled, algorithm(p, 'duration'), algorithm(p, 'longduration').enabled]).toEqual([
            true,
            false,
            expect.objectContaining({ enabled: true, min_dur: 2 }),
            false,
          ]),
      ],
      [{ trim_padding: -1, downsample_level: -200 }, (p) => expect([algorithm(p, 'trim').trim_pad, algorithm(p, 'downsample').downsample_level]).toEqual([0.5, -120])],
      [{ silent_below_db: 'digital' }, (p) => expect(algorithm(p, 'silent')).toMatchObject({ enabled: true, silent_db: -150 })],
      [{ silent_below_db: null }, (p) => expect(algorithm(p, 'silent').silent_db).toBe(-150)],
      [{ name_contains: ['alt', 'take'] }, (p) => expect([algorithm(p, 'filetags').enabled, p.autoselects]).toEqual([true, ['alt', 'take']])],
      [{ name_contains: [] }, (p) => expect(algorithm(p, 'filetags').enabled).toBe(false)],
      [
        { type: 'compare', other_database: '/db/Other.sqlite', compare_mode: 'not_in_other' },
        (p) => expect([algorithm(p, 'dbcompare'), p.compare_mode]).toEqual([expect.objectContaining({ enabled: true, db: 'sqlite:///db/Other.sqlite', folders: [] }), 'not_in_other']),
      ],
      [{ type: 'compare', other_folders: ['/sfx'] }, (p) => expect(algorithm(p, 'dbcompare')).toMatchObject({ db: null, folders: ['/sfx'] })],
    ];
    for (const [payload, check] of table) {
      const before = defaultPreferences();
      const after = { ...before };
      for (const [field, value] of runSearchChanges(before, payload)) (after as Record<string, unknown>)[field] = value;
      check(after);
      expect(before.algorithms, 'the stored list is not changed in place').toEqual(defaultPreferences().algorithms);
    }
    expect(() => runSearchChanges(defaultPreferences(), { type: 'compare' })).toThrow('compare needs other_database or other_folders');
  });

  it('refuses an option of the wrong kind with its argument error, storing and searching nothing', async () => {
    const table: [Record<string, unknown>, string][] = [
      [{ type: 'duplicates', common_suffixes: 'true' }, 'common_suffixes: use true or false, not "true"'],
      [{ type: 'cleanup', missing_files: 1 }, 'missing_files: use true or false, not 1'],
      [{ type: 'cleanup', shorter_than: '2' }, 'shorter_than: use a number, not "2"'],
      [{ type: 'audio', silent_below_db: 'loud' }, 'silent_below_db: use a level in dBFS, "digital" or null, not "loud"'],
      [{ type: 'everything' }, 'type: use one of "duplicates", "audio", "compare", "cleanup", not "everything"'],
      [{ type: 'audio', audio_mode: 'loud' }, 'audio_mode: use one of'],
      [{ type: 'cleanup', name_contains: 'alt' }, 'name_contains: use a list of texts, not "alt"'],
      [{ type: 'duplicates', folders: '/sfx' }, 'folders: use a list of texts, not "/sfx"'],
      [{ type: 'duplicates', offline_files: true }, 'offline_files: use one of "keep", "mark", not true'],
      [{ type: 'audio', saved_audio_data: 'maybe' }, 'saved_audio_data: use one of'],
    ];
    for (const [payload, error] of table) {
      const page = mainWindow({ search: () => [[row(1, '/a', 'Keep'), row(2, '/b', 'Basic')]] });
      await page.sources.setDatabase('sqlite:///db/Main.sqlite');
      const before = structuredClone(page.prefs.store.get());
      await expect(page.handlers.run_search(payload), JSON.stringify(payload)).rejects.toThrow(error);
      expect(page.prefs.store.get(), 'nothing stored').toEqual(before);
      expect(page.calls).not.toContain('search');
    }
  });
});

describe('run_search', () => {
  const offlineGroups: ResultGroup[] = [
    [row(1, '/lib', 'Keep'), row(2, '/Volumes/Far/sfx', 'Basic', 'OfflineCopy', 'Keep'), row(3, '/Volumes/Far/x', 'Basic', 'OfflineCopy', 'Keep')],
    [row(4, '/mnt/Away/sfx', 'OfflineFile', 'Keep')],
  ];

  it('answers the summary with the kept rows on unconnected drives, or marks them', async () => {
    const kept = mainWindow({ search: () => structuredClone(offlineGroups) });
    await kept.sources.setDatabase('sqlite:///db/Main.sqlite');
    const answer = await kept.handlers.run_search({ type: 'duplicates' });
    expect(answer).toMatchObject({ finished: true, found_results: true, results: true, records: 4, marked_for_processing: 0 });
    expect(answer.on_unconnected_drives).toEqual({
      kept_for_now: 3,
      by_drive: [
        { drive: 'Far', count: 2 },
        { drive: 'Away', count: 1 },
      ],
      note: expect.stringContaining('(offline_files: keep)'),
    });
    expect(kept.asked, 'no dialog').toEqual([]);
    expect(kept.opened.offeredOnOpen, 'the reopen for the search offers no 1.x clean-up').toBe(1);
    expect(kept.status.searchWindowOpen.get()).toBe(false);

    const marked = mainWindow({ search: () => structuredClone(offlineGroups) });
    await marked.sources.setDatabase('sqlite:///db/Main.sqlite');
    const markedAnswer = await marked.handlers.run_search({ type: 'duplicates', offline_files: 'mark' });
    expect(markedAnswer).toMatchObject({ marked_for_processing: 3 });
    expect(markedAnswer).not.toHaveProperty('on_unconnected_drives');
  });

  it('refuses while a job runs, without a database, and when the saved audio data is out of reach', async () => {
    const problem = 'The saved audio data is on Backup, which isn\'t connected';
    const page = mainWindow({ velmara_problem: () => problem, search: () => [[row(1, '/a', 'DualMono')]] });
    await expect(page.handlers.run_search({ type: 'duplicates' })).rejects.toThrow('No database is open: use open_database first');
    await page.sources.setDatabase('sqlite:///db/Main.sqlite');
    await expect(page.handlers.run_search({ type: 'audio', audio_mode: 'dual_mono' })).rejects.toThrow(savedDataRefusal(problem));
    expect(page.calls).not.toContain('search');
    expect(await page.handlers.run_search({ type: 'audio', audio_mode: 'dual_mono', saved_audio_data: 'without_saving' })).toMatchObject({ found_results: true });
    page.status.setShowStatus(true);
    await expect(page.handlers.run_search({})).rejects.toThrow('A search is already running');
    await expect(page.handlers.open_database({ url: 'sqlite:///x.sqlite' })).rejects.toThrow('A search is running: wait for it, or cancel it first');
    expect(() => page.handlers.quit_app()).toThrow('A search or processing is running: wait for it to finish (or cancel the search) before quitting');
    page.status.setShowStatus(false);
    expect(page.handlers.quit_app()).toEqual({ ok: true });
  });

  // Another program's lock is the answer of every tool that reads the open source; the source,
  // its rows and the tools work again once it ends.
  it('answers a locked database with the lock text and keeps the source and its rows', async () => {
    let locked = false;
    const lockable = (reply: Reply): Reply => (args) => (locked ? Promise.reject(sourceTexts.locked) : reply(args));
    const page = mainWindow({
      open_db: lockable(() => 'Main'),
      search: lockable(() => [[row(1, '/a', 'Keep'), row(2, '/b', 'Basic')]]),
      find_metadata: lockable(() => [[row(3, '/a', 'Replace')]]),
    });
    await page.sources.setDatabase('sqlite:///db/Main.sqlite');
    await page.handlers.run_search({ type: 'duplicates' });
    locked = true;
    await expect(page.handlers.run_search({ type: 'duplicates' })).rejects.toBe(sourceTexts.locked);
    await expect(page.handlers.metadata_find({ find: 'door' })).rejects.toBe(sourceTexts.locked);
    expect(page.sources.databaseStore.get()).toMatchObject({ url: 'sqlite:///db/Main.sqlite', name: 'Main', error: null });
    expect(page.results.groups().flat().map((r) => r.id)).toEqual([1, 2]);
    locked = false;
    expect(await page.handlers.metadata_find({ find: 'door' })).toMatchObject({ found: 1 });
  });

  it('keeps the Process window shut while a source opens', async () => {
    const page = mainWindow({ search: () => [[row(1, '/a', 'Keep'), row(2, '/b', 'Basic')]] });
    await page.sources.setDatabase('sqlite:///db/Main.sqlite');
    await page.handlers.run_search({ type: 'duplicates' });
    page.shutProcessWindow();
    expect(() => page.handlers.open_process_window()).toThrow(sourceTexts.opening);
  });

  it('passes the search\'s own error on', async () => {
    const page = mainWindow({ search: () => Promise.reject('Aborted') });
    await page.sources.setDatabase('sqlite:///db/Main.sqlite');
    await expect(page.handlers.run_search({ type: 'duplicates' })).rejects.toBe('Aborted');
    expect(page.asked).toEqual([]);
  });
});

describe('update_results', () => {
  it('answers a refused update with the "Error: " text of every page error', async () => {
    const groups = () => [[row(1, '/a', 'Keep'), row(2, '/b', 'Basic')]];
    const rejecting = (text: string) => () => Promise.reject(text);
    const table: { rerank?: Reply; searched: boolean; updating?: boolean; error: string }[] = [
      { searched: false, error: "Error: These results can't be updated: run a Duplicates or Similarity search first" },
      { searched: true, updating: true, error: 'Error: The results are already being updated' },
      { searched: true, rerank: rejecting('search-again:BWDate'), error: "Error: The Keep Order now uses BWDate, which this search didn't read: run the search again" },
      { searched: true, rerank: rejecting('no-search'), error: "Error: These results can't be updated any more: run the search again" },
      { searched: true, rerank: rejecting('disk I/O error'), error: "Error: Couldn't update the results: disk I/O error" },
    ];
    for (const { rerank, searched, updating, error } of table) {
      const page = mainWindow({ search: groups, ...(rerank ? { rerank_results: rerank } : {}) });
      await page.sources.setDatabase('sqlite:///db/Main.sqlite');
      if (searched) await page.handlers.run_search({ type: 'duplicates' });
      if (updating) page.search.updatingResultsStore.set(true);
      // The text the page's reply carries (String of what the handler threw).
      expect(await page.handlers.update_results({}).then(() => 'answered', String)).toBe(error);
      expect(page.asked, 'no dialog').toEqual([]);
    }
  });
});

describe('database, metadata and process requests', () => {
  it('opens a database without the 1.x offer and tells of its 1.x columns', async () => {
    const page = mainWindow({ check_legacy_data: () => ['VELMARA_FP'] });
    expect(await page.handlers.open_database({ url: 'sqlite:///db/Main.sqlite' })).toEqual({
      opened: 'Main',
      records: 10,
      velmara_1x_data: { columns: ['VELMARA_FP'], note: expect.stringContaining('offer_1x_cleanup') },
    });
    expect(page.handlers.recent_databases()).toEqual([{ name: 'Main', path: '/db/Main.sqlite' }]);
    expect(page.opened.offeredOnOpen).toBe(0);
    const failing = mainWindow({ open_db: () => Promise.reject('Not a Soundminer database: no justinmetadata table') });
    await expect(failing.handlers.open_database({ url: 'sqlite:///x' })).rejects.toThrow("Couldn't open it: Not a Soundminer database: no justinmetadata table");
  });

  it('opens, lists and compares a database by its literal path: URL characters and blanks are never escaped', async () => {
    const names = ['100% Sure.sqlite', 'My%20Library.sqlite', 'What?.sqlite', 'Take #2.sqlite', ' Two  Blanks .sqlite'];
    const page = mainWindow({ open_db: ({ url }) => String(url).split('/').pop() });
    for (const name of names) {
      const path = `/media/me/SFX Drive/${name}`;
      const url = `sqlite://${path}`;
      expect(classifyPickedPaths([path]).source).toEqual({ database: url, folders: [] });
      await page.handlers.open_database({ url });
      expect(page.handlers.recent_databases()[0]).toEqual({ name, path });
      for (const other of [path, url]) {
        const changes = new Map(runSearchChanges(defaultPreferences(), { type: 'compare', other_database: other }));
        expect((changes.get('algorithms') as Preferences['algorithms']).find((a) => a.id === 'dbcompare')?.db).toBe(url);
      }
    }
    expect(page.handlers.recent_databases().map((entry) => entry.path)).toEqual(names.map((name) => `/media/me/SFX Drive/${name}`).reverse());
  });

  it('answers a failed Metadata search with its error, not with the rows left on screen', async () => {
    const page = mainWindow({ find_metadata: () => Promise.reject('no such column: Nope') });
    await expect(page.handlers.metadata_find({ find: 'door' })).rejects.toThrow('No database is open');
    await page.sources.setDatabase('sqlite:///db/Main.sqlite');
    page.results.setResults([[row(7, '/old', 'Basic')]], false);
    await expect(page.handlers.metadata_find({ find: 'door', column: 'Nope' })).rejects.toBe('no such column: Nope');
    expect(page.asked, 'no dialog').toEqual([]);
    expect(page.status.showStatus.get()).toBe(false);
  });

  it('leaves the mode, the rows and the fields of before when a Metadata search fails', async () => {
    const page = mainWindow({ search: () => [[row(1, '/a', 'Keep'), row(2, '/b', 'Basic')]], find_metadata: () => Promise.reject('no such column: Nope') });
    await page.sources.setDatabase('sqlite:///db/Main.sqlite');
    await page.handlers.run_search({ type: 'duplicates' });
    const fields = page.search.metadataFields.get();
    await expect(page.handlers.metadata_find({ find: 'door', column: 'Nope' })).rejects.toBe('no such column: Nope');
    expect(page.search.isRemove.get(), 'still processing mode').toBe(true);
    expect(page.results.groups().flat().map((r) => r.id)).toEqual([1, 2]);
    expect(page.search.metadataFields.get()).toEqual(fields);
    expect(page.prefs.store.get().search_type).toBe('duplicates');
    expect(() => page.handlers.metadata_prepare_replace({ replace: 'x' }), 'no Replace over the Duplicates rows').toThrow('Run metadata_find first');
    expect(page.handlers.open_process_window(), 'the Process window is Process Records').toMatchObject({ opened: true, marked_for_processing: 1 });
  });

  it('needs a find text and a replacement text of the right kind', async () => {
    const page = mainWindow({ find_metadata: () => [[{ ...row(1, '/a', 'Replace'), value: 'door' }]] });
    await page.sources.setDatabase('sqlite:///db/Main.sqlite');
    for (const [payload, error] of [
      [{}, 'Give find: a text'],
      [{ find: 7 }, 'find: use a text, not 7'],
      [{ find: 'door', case_sensitive: 'yes' }, 'case_sensitive: use true or false, not "yes"'],
    ] as const)
      await expect(page.handlers.metadata_find(payload)).rejects.toThrow(error);
    expect(page.calls).not.toContain('find_metadata');
    await page.handlers.metadata_find({ find: 'door' });
    expect(() => page.handlers.metadata_prepare_replace({})).toThrow('Give replace: a text');
    expect(() => page.handlers.metadata_prepare_replace({ replace: 5 })).toThrow('replace: use a text, not 5');
    expect(page.search.metadataFields.get().replace).toBe('');
  });

  it('a failed open drops the old source\'s results and the back end\'s source with them', async () => {
    const page = mainWindow({
      search: () => [[row(1, '/a', 'Keep'), row(2, '/b', 'Basic')]],
      open_db: ({ url }) => (String(url).endsWith('Main.sqlite') ? 'Main' : Promise.reject('Gone.sqlite could not be opened')),
      close_db: () => 'Select Database',
    });
    await page.sources.setDatabase('sqlite:///db/Main.sqlite');
    await page.handlers.run_search({ type: 'duplicates' });
    page.calls.length = 0;
    await expect(page.handlers.open_database({ url: 'sqlite:///db/Gone.sqlite' })).rejects.toThrow("Couldn't open it: Gone.sqlite could not be opened");
    expect(page.results.groups(), 'no results of the old source').toEqual([]);
    expect(page.search.rankedWithStore.get()).toBeNull();
    expect(page.calls, 'the back end closes the old source too').toEqual(['open_db', 'close_db']);
    expect(() => page.handlers.open_process_window()).toThrow('No results to process');
  });

  it('finds metadata, previews the replacement, and opens the Process window only with rows', async () => {
    const page = mainWindow({ find_metadata: () => [[{ ...row(1, '/a', 'Replace'), value: 'Door slam' }], [{ ...row(2, '/a', 'Replace'), value: 'door' }]] });
    expect(() => page.handlers.open_process_window()).toThrow('No results to process');
    expect(() => page.handlers.metadata_prepare_replace({ replace: 'x' })).toThrow('Run metadata_find first');
    await page.sources.setDatabase('sqlite:///db/Main.sqlite');
    expect(await page.handlers.metadata_find({ find: 'door', column: 'Description' })).toEqual({
      found: 2,
      samples: [
        { recid: 1, path: '/a/f1.wav', value: 'Door slam' },
        { recid: 2, path: '/a/f2.wav', value: 'door' },
      ],
    });
    expect(page.prefs.store.get().search_type).toBe('metadata');
    expect(page.search.metadataFields.get()).toMatchObject({ find: 'door', column: 'Description', case_sensitive: false });
    expect(page.handlers.metadata_prepare_replace({ replace: 'Gate' })).toMatchObject({
      records: 2,
      preview: [
        { recid: 1, before: 'Door slam', after: 'Gate slam' },
        { recid: 2, before: 'door', after: 'Gate' },
      ],
    });
    expect(page.handlers.open_process_window()).toMatchObject({ opened: true, marked_for_processing: 2 });
    expect(page.opened.process).toBe(1);
    expect(page.calls).not.toContain('replace_metadata');
  });

  it('offers the 1.x clean-up for the open database only when it has 1.x data', async () => {
    let columns = ['VELMARA_FP'];
    const page = mainWindow({ check_legacy_data: () => columns });
    await expect(page.handlers.offer_1x_cleanup({})).rejects.toThrow('No database is open');
    expect(await page.handlers.offer_1x_cleanup({ scope: 'all' })).toMatchObject({ offered: true, scope: 'all' });
    await page.sources.setDatabase('sqlite:///db/Main.sqlite');
    page.opened.cleanup = 0;
    const offer = page.handlers.offer_1x_cleanup({});
    columns = [];
    expect(await offer).toEqual({ offered: true, removed: true, remaining_columns: [] });
    expect(await page.handlers.offer_1x_cleanup({})).toEqual({ offered: false, note: 'This database has no Velmara 1.x data.' });
    expect([page.opened.cleanup, page.opened.cleanupAll]).toEqual([1, 1]);
  });
});

describe('propose_keep_order', () => {
  const proposed = [
    { column: 'Pathname', operator: 'Contains', variable: 'LIBRARY' },
    { column: 'Duration', operator: 'Largest', variable: '' },
  ];

  it('writes the proposal with the rules it removes and the preview', () => {
    const current = [
      { column: 'Description', operator: 'IsNotEmpty', variable: '' },
      { column: 'Pathname', operator: 'Contains', variable: 'LIBRARY' },
    ];
    expect(proposalText(current, proposed, 'Library copies first.', { groups: 1200, keeper_changes_vs_current: 3, ties: 0 })).toBe(
      [
        'Your AI assistant suggests a new Keep Order.',
        '',
        '⚠️ Removes this rule of yours:',
        "  • Description isn't empty",
        '',
        'Library copies first.',
        '',
        'Now:',
        "  1. Description isn't empty",
        '  2. Pathname contains “LIBRARY”',
        '',
        'Suggested:',
        '  1. Pathname contains “LIBRARY”',
        '  2. Duration largest',
        '',
        'On your last search (1,200 groups): 3 would keep a different file, 0 are ties no rule decides.',
      ].join('\n'),
    );
    expect(proposalText([], [], 'r', null)).toBe('Your AI assistant suggests a new Keep Order.\n\nr\n\nNow:\n  (none)\n\nSuggested:\n  (none)');
  });

  it('stores the rules only when the user saves', async () => {
    const declined = mainWindow({}, ['Cancel']);
    expect(await declined.handlers.propose_keep_order({ rules: proposed, reason: 'r' })).toBe('declined');
    expect(declined.prefs.store.get().preservation_order).toEqual(defaultPreferences().preservation_order);
    expect(declined.asked[0]).toMatchObject({ title: 'New Keep Order', buttons: ['Save', 'Cancel'] });

    const saved = mainWindow({}, ['Save']);
    expect(await saved.handlers.propose_keep_order({ rules: proposed, reason: 'r' })).toBe('saved');
    expect(saved.prefs.store.get().preservation_order).toEqual(proposed);
  });

  it('saves and updates the results on screen when they can be re-ranked', async () => {
    const groups = [[row(1, '/a', 'Keep'), row(2, '/b', 'Basic')]];
    const page = mainWindow({ search: () => structuredClone(groups), rerank_results: () => [[row(1, '/a', 'Basic'), row(2, '/b', 'Keep')]] }, ['Save & Update Results']);
    await page.sources.setDatabase('sqlite:///db/Main.sqlite');
    await page.handlers.run_search({ type: 'duplicates' });
    expect(await page.handlers.propose_keep_order({ rules: proposed, reason: 'r' })).toBe('saved_and_updated');
    expect(page.asked[0].buttons).toEqual(['Save & Update Results', 'Save', 'Cancel']);
    expect(await page.handlers.update_results({})).toMatchObject({ updated: true, marked_before: 1, marked_for_processing: 1, keep_order_changed_since_search: false });
  });
});

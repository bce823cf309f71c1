import { describe, expect, it, vi } from 'vitest';

import { classifyPickedPaths, createSources, withRecentDatabase, type SourceDeps } from './database';
import { memoryStorage } from './memoryStorage';
import { sourceTexts } from './resultsSource';
import { createPreferences } from './preferences';
import { createStatus } from './status';

type Replies = Record<string, (args: Record<string, unknown>) => unknown>;

function setup(replies: Replies = {}, overrides: Partial<SourceDeps> = {}) {
  const storage = memoryStorage();
  const prefs = createPreferences({ storage, emit: async () => undefined, log: () => undefined });
  const status = createStatus(() => undefined);
  status.searchWindowOpen.set(false);
  const calls: [string, Record<string, unknown>][] = [];
  const defaults: Replies = {
    open_db: ({ url }) => (url === 'Folder Search' ? 'File System Search' : String(url).split('/').pop()!.replace('.sqlite', '')),
    get_db_size: () => 321,
    get_columns: () => ['Filename', 'Duration'],
    get_database_folder: () => '/home/u/.config/SoundminerV6/Databases',
    close_db: () => 'Select Database',
    validate_recent_db_paths: ({ paths }) => (paths as string[]).filter((p) => !p.includes('gone')),
  };
  const invoke = vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
    calls.push([name, args]);
    const reply = replies[name] ?? defaults[name];
    if (!reply) throw `no reply for ${name}`;
    return reply(args);
  }) as unknown as SourceDeps['invoke'];
  const messages: string[] = [];
  const sources = createSources({
    invoke,
    prefs,
    status,
    storage,
    message: async (text) => {
      messages.push(text);
      return 'OK';
    },
    chooseFilesAndFolders: async () => null,
    openFile: async () => null,
    homeFolder: async () => '/home/u',
    log: () => undefined,
    ...overrides,
  });
  return { sources, prefs, status, storage, calls, messages };
}

describe('opening a source', () => {
  it('stores the opened database, its size and columns, and lists it as recent', async () => {
    const { sources, prefs, calls } = setup();
    const record = await sources.setDatabase('sqlite:///db/Main.sqlite');
    expect(record).toEqual({ url: 'sqlite:///db/Main.sqlite', name: 'Main', size: 321, columns: ['Filename', 'Duration'], isLoading: false, error: null, openId: expect.any(String) });
    expect(calls[0]).toEqual(['open_db', { url: 'sqlite:///db/Main.sqlite', isCompare: false, openId: record!.openId }]);
    const again = await sources.setDatabase('sqlite:///db/Main.sqlite');
    expect(again!.openId, 'a re-open is another opening').not.toBe(record!.openId);
    expect(prefs.store.get().columns).toEqual(['Filename', 'Duration']);
    expect(sources.recentDatabases.get()).toEqual([{ name: 'Main', url: 'sqlite:///db/Main.sqlite' }]);
  });

  it('drops the results of another source: reopening the one searched keeps them', async () => {
    let cleared = 0;
    const { sources } = setup({}, { clearResults: () => void cleared++ });
    await sources.setDatabase('sqlite:///db/Main.sqlite');
    cleared = 0;
    await sources.setDatabase('sqlite:///db/Main.sqlite');
    expect(cleared, 'the reopen before a search').toBe(0);
    await sources.setDatabase('sqlite:///db/Other.sqlite');
    expect(cleared, 'another database').toBe(1);
    await sources.setDatabase('sqlite:///db/Other_thinned.sqlite', false, true, true);
    expect(cleared, 'the copy processing made holds the rows that stayed').toBe(1);
  });

  it('keeps a failed open as an error with no name, and counts failing size and columns as empty', async () => {
    const failing = setup({ open_db: () => Promise.reject('Database not found') });
    expect(await failing.sources.setDatabase('sqlite:///x.sqlite')).toBeNull();
    expect(failing.sources.databaseStore.get()).toMatchObject({ url: '', name: null, error: 'Database not found', isLoading: false });

    const partial = setup({ get_db_size: () => Promise.reject('no'), get_columns: () => Promise.reject('no') });
    expect(await partial.sources.setDatabase('sqlite:///y.sqlite')).toMatchObject({ name: 'y', size: 0, columns: [], error: null });
  });

  it('does not list folder searches as recent nor ask their size', async () => {
    const { sources, calls } = setup();
    await sources.setDatabase('Folder Search');
    expect(sources.databaseStore.get()?.name).toBe('File System Search');
    expect(calls.map((c) => c[0])).toEqual(['open_db']);
    expect(sources.recentDatabases.get()).toEqual([]);
  });

  it('turns the safety copy off for a processed copy and on again for any other database', async () => {
    const { sources, prefs } = setup();
    await sources.setDatabase('sqlite:///db/Main_thinned.sqlite');
    expect(prefs.store.get().safety_db).toBe(false);
    await sources.setDatabase('sqlite:///db/Main.sqlite');
    expect(prefs.store.get().safety_db).toBe(true);
  });
});

describe('the recent list', () => {
  it('is unique by name, newest first, at most ten', () => {
    let list: { name: string; url: string }[] = [];
    for (let i = 0; i < 11; i++) list = withRecentDatabase(list, { name: `DB${i}`, url: `sqlite:///d/${i}.sqlite` });
    expect(list).toHaveLength(10);
    expect(list[0].name).toBe('DB10');
    expect(list.some((e) => e.name === 'DB0')).toBe(false);
    list = withRecentDatabase(list, { name: 'DB5', url: 'sqlite:///other/5.sqlite' });
    expect(list.filter((e) => e.name === 'DB5')).toEqual([{ name: 'DB5', url: 'sqlite:///other/5.sqlite' }]);
    expect(list[0].name).toBe('DB5');
  });

  it('drops entries whose file is gone, keeping the order', async () => {
    const { sources } = setup();
    sources.recentDatabases.set([
      { name: 'A', url: 'sqlite:///a.sqlite' },
      { name: 'Gone', url: 'sqlite:///gone.sqlite' },
      { name: 'B', url: 'sqlite:///b.sqlite' },
    ]);
    await sources.validateRecentDatabases();
    expect(sources.recentDatabases.get().map((e) => e.name)).toEqual(['A', 'B']);
  });
});

describe('choosing a source', () => {
  it.each([
    [['/a/Main.sqlite'], { database: 'sqlite:///a/Main.sqlite', folders: [] }, undefined],
    [['/sfx/One', '/sfx/Two'], { folders: ['/sfx/One', '/sfx/Two'] }, undefined],
    [['/a/Main.SQLITE', '/sfx/One'], null, 'Choose either one Soundminer database or folders of audio files, not both.'],
    [['/a/A.sqlite', '/a/B.sqlite'], null, 'Choose one Soundminer database at a time.'],
    [[], null, undefined],
  ])('%j', (paths, source, warning) => {
    expect(classifyPickedPaths(paths)).toEqual(warning ? { source, warning } : { source });
  });

  it('opens picked folders as a folder search and then opens the Search window', async () => {
    const { sources, status } = setup({}, { chooseFilesAndFolders: async () => ['/sfx/One', '/sfx/Two'] });
    await sources.chooseSearchSource();
    expect(sources.searchFoldersStore.get()).toEqual(['/sfx/One', '/sfx/Two']);
    expect(sources.databaseStore.get()?.name).toBe('File System Search');
    expect(status.searchWindowOpen.get()).toBe(true);
  });

  it('warns and changes nothing when a database and a folder are picked together', async () => {
    const { sources, messages, calls } = setup({}, { chooseFilesAndFolders: async () => ['/a/Main.sqlite', '/sfx'] });
    await sources.chooseSearchSource();
    expect(messages).toEqual(['Choose either one Soundminer database or folders of audio files, not both.']);
    expect(calls.some((c) => c[0] === 'open_db')).toBe(false);
    expect(sources.databaseStore.get()).toBeNull();
  });

  it('falls back to the database file dialog when the chooser is unsupported', async () => {
    const openFile = vi.fn(async () => '/db/Main.sqlite');
    const { sources, status } = setup({}, { chooseFilesAndFolders: () => Promise.reject('unsupported'), openFile });
    await sources.chooseSearchSource();
    expect(openFile).toHaveBeenCalledWith({ title: 'Open Database', filters: [{ name: 'SQLite Database', extensions: ['sqlite'] }], defaultPath: '/home/u/.config/SoundminerV6/Databases' });
    expect(sources.databaseStore.get()?.url).toBe('sqlite:///db/Main.sqlite');
    expect(status.searchWindowOpen.get()).toBe(false);
  });

  it.each([
    ['the chooser', (sources: ReturnType<typeof setup>['sources']) => sources.chooseSearchSource()],
    ['Open Recent', (sources: ReturnType<typeof setup>['sources']) => sources.openRecent('sqlite:///db/Notes.sqlite')],
  ])('says why a file chosen through %s did not open, drops the old results and keeps it out of the recent list', async (_how, open) => {
    const refusal = 'Notes.sqlite is not a Soundminer database: it has no table justinmetadata.';
    const clearResults = vi.fn();
    const { sources, messages, status } = setup(
      { open_db: ({ url }) => (String(url).includes('Notes') ? Promise.reject(refusal) : 'Main') },
      { chooseFilesAndFolders: async () => ['/db/Notes.sqlite'], clearResults },
    );
    await sources.setDatabase('sqlite:///db/Main.sqlite');
    sources.addRecentDatabase({ name: 'Notes', url: 'sqlite:///db/Notes.sqlite' });
    await open(sources);
    expect(messages).toEqual([refusal]);
    expect(clearResults).toHaveBeenCalled();
    expect(sources.recentDatabases.get().map((entry) => entry.name)).toEqual(['Main']);
    expect(sources.databaseStore.get()).toMatchObject({ name: null, error: refusal });
    expect(status.searchWindowOpen.get()).toBe(false);
  });

  // A lock is an answer: the source open before stays, with its opening and its results, and
  // nothing is closed in the back end; the locked file stays in the recent list.
  it.each([
    ['the open database again', 'sqlite:///db/Main.sqlite'],
    ['another database', 'sqlite:///db/Other.sqlite'],
  ])('keeps the source open when %s is locked', async (_what, url) => {
    const clearResults = vi.fn();
    let locked = false;
    const { sources, messages, calls } = setup(
      { open_db: ({ url }) => (locked ? Promise.reject(sourceTexts.locked) : String(url).split('/').pop()!.replace('.sqlite', '')) },
      { clearResults },
    );
    sources.addRecentDatabase({ name: 'Other', url: 'sqlite:///db/Other.sqlite' });
    const open = await sources.setDatabase('sqlite:///db/Main.sqlite');
    clearResults.mockClear();
    locked = true;
    expect(await sources.setDatabase(url)).toBeNull();
    expect(sources.databaseStore.get()).toEqual(open);
    expect(sources.openFailure()).toBe(sourceTexts.locked);
    await sources.reportOpenFailure(url);
    // The message names the file that is locked.
    expect(messages).toEqual([sourceTexts.lockedFile(url.slice(url.lastIndexOf('/') + 1))]);
    expect(clearResults).not.toHaveBeenCalled();
    expect(calls.map(([name]) => name)).not.toContain('close_db');
    expect(sources.recentDatabases.get().map((entry) => entry.name)).toEqual(['Main', 'Other']);
  });

  it('leaves the current source alone when the file dialog is cancelled', async () => {
    const { sources } = setup({}, { chooseFilesAndFolders: () => Promise.reject('unsupported'), openFile: async () => null });
    await sources.setDatabase('sqlite:///db/Keep.sqlite');
    await sources.chooseSearchSource();
    expect(sources.databaseStore.get()?.name).toBe('Keep');
  });

  it('starts the file dialog in the Linux Soundminer folder when the folder lookup fails', async () => {
    const openFile = vi.fn(async (_options: { defaultPath?: string }) => null);
    const { sources } = setup({ get_database_folder: () => Promise.reject('Could not determine home directory') }, { openFile });
    await sources.pickDatabaseFile();
    expect(openFile.mock.calls[0][0]).toMatchObject({ defaultPath: '/home/u/.config/SoundminerV6/Databases' });
  });
});

describe('closing', () => {
  it('forgets the source and points Compare at no database, keeping its folders', async () => {
    const { sources, prefs } = setup();
    await prefs.updatePreference('algorithms', prefs.store.get().algorithms.map((a) => (a.id === 'dbcompare' ? { ...a, db: 'sqlite:///o.sqlite', folders: ['/f'] } : a)));
    await sources.setDatabase('sqlite:///db/Main.sqlite');
    expect(await sources.closeSource()).toBe(true);
    expect(sources.databaseStore.get()).toBeNull();
    expect(prefs.store.get().algorithms.find((a) => a.id === 'dbcompare')).toMatchObject({ enabled: true, db: null, folders: ['/f'] });
  });

  it('keeps the record when close_db fails', async () => {
    const { sources } = setup({ close_db: () => Promise.reject('busy') });
    await sources.setDatabase('sqlite:///db/Main.sqlite');
    expect(await sources.closeSource()).toBe(false);
    expect(sources.databaseStore.get()?.name).toBe('Main');
  });
});

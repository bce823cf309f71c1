// The search source of the main window: the open Soundminer database or folder search
// (local-storage "database"), the folders of a folder search ("SearchFolders"), the recent
// list ("recentDatabases"), and how a source is chosen, opened and closed.
//   none (null) -> opening (name "Select Database", isLoading) -> open | failed (name null, error)
// A locked file leaves the source that was open as it was: the lock is an answer, not a close.
// The back end opens nothing by itself: every search reopens the source through setDatabase.
// Every opening has a name of its own (openId), which the results it produces carry.
import type { Algorithm, PreferencesApi } from './preferences';
import type { StatusApi } from './status';
import { isLockedError, newOpenId, openingOf, sourceTexts, type ResultsSource } from './resultsSource';
import { sqlitePath, sqliteUrl } from './sqliteUrl';
import { persistentStore, type KeyValueStorage, type StorageEventSource, type Writable } from './store';

export interface SourceRecord {
  url: string;
  name: string | null;
  size: number;
  columns: string[];
  isLoading: boolean;
  error: string | null;
  // The name this page gave the opening (absent in records stored before openings had names).
  openId?: string | null;
}

export interface RecentDatabase {
  name: string;
  url: string;
}

export type PickedSource = { database: string; folders: [] } | { folders: string[] } | { unsupported: true } | null;

export const folderSearchUrl = 'Folder Search';
export const folderSearchName = 'File System Search';
export const openingName = 'Select Database';
export const maxRecentDatabases = 10;

export const sourceMessages = {
  mixed: 'Choose either one Soundminer database or folders of audio files, not both.',
  manyDatabases: 'Choose one Soundminer database at a time.',
  title: 'Search Source',
  openFailedTitle: 'Open Database',
};

export function isFolderSearch(source: SourceRecord | null): boolean {
  return source?.name === folderSearchName;
}

// A source the user has chosen and that has finished opening.
export function hasSource(source: SourceRecord | null): boolean {
  return Boolean(source && source.name && source.name !== openingName);
}

// Newest first, unique by name, at most ten.
export function withRecentDatabase(list: RecentDatabase[], entry: RecentDatabase): RecentDatabase[] {
  return [entry, ...list.filter((e) => e.name !== entry.name)].slice(0, maxRecentDatabases);
}

// The chooser's paths as a source: one database, or folders, never both.
export function classifyPickedPaths(paths: string[]): { source: PickedSource; warning?: string } {
  const databases = paths.filter((p) => p.toLowerCase().endsWith('.sqlite'));
  const folders = paths.filter((p) => !p.toLowerCase().endsWith('.sqlite'));
  if (paths.length === 0) return { source: null };
  if (databases.length > 0 && folders.length > 0) return { source: null, warning: sourceMessages.mixed };
  if (databases.length > 1) return { source: null, warning: sourceMessages.manyDatabases };
  if (databases.length === 1) return { source: { database: sqliteUrl(databases[0]), folders: [] } };
  return { source: { folders } };
}

// The part after the last "/" (trailing separators ignored).
export function folderName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || path;
}

export interface SourceDeps {
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  prefs: Pick<PreferencesApi, 'store' | 'updatePreference' | 'syncSafetyCopySetting'>;
  status: Pick<StatusApi, 'setShowStatus' | 'resetProgress' | 'searchWindowOpen'>;
  storage: KeyValueStorage;
  events?: StorageEventSource;
  message: (text: string, options?: { title?: string; kind?: 'info' | 'warning' | 'error' }) => Promise<string>;
  // The native or in-page chooser of files and folders; rejects with "unsupported" when there is none.
  chooseFilesAndFolders: (start: string | null, message: string | null) => Promise<string[] | null>;
  openFile: (options: { title?: string; filters?: { name: string; extensions: string[] }[]; defaultPath?: string }) => Promise<string | string[] | null>;
  homeFolder: () => Promise<string | null>;
  // Hooks of the views that follow a newly opened source.
  resetResultsView?: () => void;
  // Drops the results on screen (and a Process window over them): they belong to the source
  // that a failed open or another source replaced.
  clearResults?: () => void;
  // The results on screen stay, now as results of this opening (the copy processing made).
  adoptResults?: (source: ResultsSource | null) => void;
  // The 1.x clean-up offer for the database just opened, while `stillOpen` says it is the open one.
  offerLegacyCleanup?: (url: string, stillOpen: () => boolean) => Promise<void>;
  log?: (message: string, error?: unknown) => void;
}

export function createSources(deps: SourceDeps) {
  const log = deps.log ?? ((message: string, error?: unknown) => console.error(message, error));
  const databaseStore: Writable<SourceRecord | null> = persistentStore('database', null, deps.storage, deps.events, log);
  const searchFoldersStore: Writable<string[]> = persistentStore('SearchFolders', [], deps.storage, deps.events, log);
  const recentDatabases: Writable<RecentDatabase[]> = persistentStore('recentDatabases', [], deps.storage, deps.events, log);

  function addRecentDatabase(entry: RecentDatabase): void {
    recentDatabases.set(withRecentDatabase(recentDatabases.get(), entry));
  }

  async function validateRecentDatabases(): Promise<void> {
    const list = recentDatabases.get();
    if (!Array.isArray(list) || list.length === 0) return;
    const kept = new Set(await deps.invoke<string[]>('validate_recent_db_paths', { paths: list.map((e) => e.url) }));
    recentDatabases.set(list.filter((e) => kept.has(e.url)));
  }

  // The results on screen belong to the open source: a failed open drops them (and the back
  // end's source, so the assistant's tools follow the page), and so does opening another source,
  // except the copy processing just made of the open one (`keepResults`): its records are the
  // rows that stayed.
  // Why the last setDatabase failed, and whether the file was only locked.
  let lastFailure: { error: string; locked: boolean } | null = null;

  async function setDatabase(url: string, isCompare = false, offerCleanup = true, keepResults = false): Promise<SourceRecord | null> {
    const previous = databaseStore.get();
    const previousUrl = previous?.url ?? null;
    lastFailure = null;
    databaseStore.set({ url: '', name: openingName, size: 0, columns: [], isLoading: true, error: null });
    if (url === '') return null;
    const openId = newOpenId();
    try {
      const name = await deps.invoke<string>('open_db', { url, isCompare, openId });
      let size = 0;
      let columns: string[] = [];
      if (!url.startsWith(folderSearchUrl)) {
        try {
          size = Number(await deps.invoke<number>('get_db_size')) || 0;
        } catch (error) {
          log('Could not read the database size:', error);
        }
        databaseStore.set({ ...databaseStore.get()!, size });
        try {
          const reply = await deps.invoke<string[]>('get_columns');
          columns = Array.isArray(reply) ? reply : [];
        } catch (error) {
          log('Could not read the database columns:', error);
        }
        databaseStore.set({ ...databaseStore.get()!, columns });
        await deps.prefs.updatePreference('columns', columns);
      }
      const record: SourceRecord = { url, name, size, columns, isLoading: false, error: null, openId };
      if (keepResults) deps.adoptResults?.(openingOf(record));
      else if (previousUrl !== url) deps.clearResults?.();
      databaseStore.set(record);
      const folderSearch = name === folderSearchName || url.startsWith(folderSearchUrl);
      if (!folderSearch && url !== openingName) addRecentDatabase({ name, url });
      await deps.prefs.syncSafetyCopySetting(url);
      if (!folderSearch && offerCleanup) await deps.offerLegacyCleanup?.(url, () => databaseStore.get()?.openId === openId);
      deps.status.setShowStatus(false);
      deps.status.resetProgress();
      deps.resetResultsView?.();
      return record;
    } catch (error) {
      log('Could not open the source:', error);
      lastFailure = { error: String(error), locked: isLockedError(error) };
      // The back end keeps the source it had: the page shows it again, with its results.
      if (lastFailure.locked) {
        databaseStore.set(previous);
        return null;
      }
      databaseStore.set({ url: '', name: null, size: 0, columns: [], isLoading: false, error: String(error) });
      deps.clearResults?.();
      await deps.invoke('close_db').catch((failure) => log('Could not close the database:', failure));
      return null;
    }
  }

  async function databaseFolder(): Promise<string | null> {
    try {
      return await deps.invoke<string>('get_database_folder');
    } catch {
      return null;
    }
  }

  async function pickSearchSource(message: string | null): Promise<PickedSource> {
    const start = await databaseFolder();
    let paths: string[] | null;
    try {
      paths = await deps.chooseFilesAndFolders(start, message);
    } catch (error) {
      if (String(error) === 'unsupported') return { unsupported: true };
      log('Could not pick a search source:', error);
      return null;
    }
    if (!paths || paths.length === 0) return null;
    const { source, warning } = classifyPickedPaths(paths);
    if (warning) await deps.message(warning, { title: sourceMessages.title, kind: 'warning' });
    return source;
  }

  async function pickDatabaseFile(): Promise<string | null> {
    let start = await databaseFolder();
    if (start === null) {
      const home = await deps.homeFolder().catch(() => null);
      start = home ? `${home.replace(/\/+$/, '')}/.config/SoundminerV6/Databases` : null;
    }
    try {
      const chosen = await deps.openFile({
        title: 'Open Database',
        filters: [{ name: 'SQLite Database', extensions: ['sqlite'] }],
        defaultPath: start ?? undefined,
      });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      return path ? sqliteUrl(path) : null;
    } catch (error) {
      log('Could not open the database chooser:', error);
      return null;
    }
  }

  // A source the user chose that did not open: its reason is shown (a file that is not a
  // Soundminer database names what it lacks), and it leaves the recent list.
  async function reportOpenFailure(url: string): Promise<void> {
    if (lastFailure?.locked) {
      await deps.message(sourceTexts.lockedFile(folderName(sqlitePath(url))), { title: sourceMessages.openFailedTitle, kind: 'warning' });
      return;
    }
    recentDatabases.set(recentDatabases.get().filter((entry) => entry.url !== url));
    const reason = databaseStore.get()?.error ?? 'The database could not be opened.';
    await deps.message(reason, { title: sourceMessages.openFailedTitle, kind: 'warning' });
  }

  async function openChosen(url: string): Promise<void> {
    if ((await setDatabase(url, false)) === null && url !== '') await reportOpenFailure(url);
  }

  function openSearchWindowIfReady(): void {
    const source = databaseStore.get();
    if (source && !source.error && source.name && source.name !== openingName) deps.status.searchWindowOpen.set(true);
  }

  async function chooseSearchSource(): Promise<void> {
    const picked = await pickSearchSource(null);
    if (picked === null) return;
    if ('unsupported' in picked) {
      const url = await pickDatabaseFile();
      if (url !== null && url !== sqliteUrl('null')) await openChosen(url);
      return;
    }
    if ('database' in picked) {
      await openChosen(picked.database);
    } else {
      searchFoldersStore.set(picked.folders);
      await setDatabase(folderSearchUrl, false);
    }
    openSearchWindowIfReady();
  }

  async function closeSource(): Promise<boolean> {
    try {
      await deps.invoke('close_db');
    } catch (error) {
      log('Could not close the database:', error);
      return false;
    }
    databaseStore.set(null);
    const algorithms = deps.prefs.store.get().algorithms.map((a: Algorithm) => (a.id === 'dbcompare' ? { ...a, enabled: true, db: null } : a));
    await deps.prefs.updatePreference('algorithms', algorithms);
    return true;
  }

  // Opens a recent database by its URL, then the Search window when it opened.
  async function openRecent(url: string): Promise<void> {
    await openChosen(url);
    openSearchWindowIfReady();
  }

  // Reopens the remembered source before a search (not for folder searches: they reopen by marker).
  async function ensureDatabaseOpen(): Promise<void> {
    const source = databaseStore.get();
    if (!source || isFolderSearch(source) || source.name === openingName || !source.url) return;
    await setDatabase(source.url, false);
  }

  return {
    databaseStore,
    searchFoldersStore,
    recentDatabases,
    setDatabase,
    openFailure: () => lastFailure?.error ?? null,
    reportOpenFailure,
    pickSearchSource,
    pickDatabaseFile,
    chooseSearchSource,
    closeSource,
    addRecentDatabase,
    validateRecentDatabases,
    openSearchWindowIfReady,
    openRecent,
    ensureDatabaseOpen,
  };
}

export type SourcesApi = ReturnType<typeof createSources>;

// The main window's search road: the Search action, one search run (saved-audio-data question,
// reopening the source, the `search` call, handing the groups to the results model), cancelling,
// the offline-drive questions after a search, and re-ranking the results on screen.
// Only one search runs at a time: while the status view shows, the Search action cancels.
import { failureText } from './failures';
import { buildSearchSwitches, canRunSearchType, searchPreferences } from './searchTypes';
import { folderSearchUrl, hasSource, isFolderSearch, type SourcesApi } from './database';
import type { PreferencesApi, PreservationRule } from './preferences';
import type { MetadataFields, RankedWith } from './results/types';
import { openingOf, sameSource, sourceTexts, type ResultsSource } from './resultsSource';
import type { StatusApi } from './status';
import { sessionStore, writable, type KeyValueStorage, type Writable } from './store';

export interface ResultRow {
  id: number | string;
  path: string;
  filename: string;
  algorithm: string[];
  [field: string]: unknown;
}
export type ResultGroup = ResultRow[];

// What the search road needs of the results model.
export interface ResultsHandOff {
  // The groups of a search of the opening `source`.
  setResults(groups: unknown, openSearchWindow: boolean, source: ResultsSource | null): void | Promise<void>;
  clearResults(): void;
  groups(): ResultGroup[];
  // Re-ranked groups put in place of their groups on screen; the ranking record follows.
  applyReranked(groups: unknown): void;
  // Checks or unchecks rows without recording them as the user's own choices.
  markRows(rows: ResultRow[], checked: boolean): number;
  manualCheckCount(): number;
  restoreManualChecks(): void;
  forgetManualChecks(): void;
  rankedWithStore: Writable<RankedWith | null>;
  keepOrderChangedStore: { subscribe(run: (value: boolean) => void): () => void; get(): boolean };
}

export type { MetadataFields, RankedWith };

export const defaultMetadataFields: MetadataFields = { find: '', replace: '', column: 'FilePath', case_sensitive: false, mark_dirty: true };

type Kind = 'info' | 'warning' | 'error';
type Message = (text: string, options?: { title?: string; kind?: Kind; buttons?: string[] }) => Promise<string>;

export const searchTexts = {
  noDatabase: 'No database loaded. Please open a database before searching.',
  noResults: 'No results found for the current search criteria.',
  settingsMissing: 'Application settings not loaded properly. Please restart the application.',
  metadataNeedsDatabase: 'Metadata searches need a Soundminer database. Choose one at the top of the Search window.',
  stopped: 'Search Stopped',
  cancellingLegacy: 'Cancelling: finishing the current database, then stopping',
};

export const savedDataButtons = ['Cancel Search', 'Search Without Saving', 'Create New Saved Data'];

export function savedDataQuestion(problem: string): string {
  return [
    `${problem}.`,
    'To use it, cancel the search, connect the drive and search again.',
    'Or search without saving: every file is read again and nothing is kept.',
    "Or create new saved data in Velmara's own folder. The data on the drive stays where it is, and clicking Stored in, in Preferences › Saved Audio Data, switches back to it.",
  ].join('\n\n');
}

const count = (n: number) => n.toLocaleString('en-US');

// The drive a path lies on, for the offline questions: the mount folder's name under /Volumes,
// /media/<user>, /run/media/<user> and /mnt, a drive letter, else "another drive".
export function driveOfPath(path: string): string {
  const parts = path.split('/');
  const named = (index: number) => (parts.length > index && parts[index] !== '' ? parts[index] : null);
  if (parts[0] === '') {
    if (parts[1] === 'Volumes' && named(2)) return parts[2];
    if (parts[1] === 'mnt' && named(2)) return parts[2];
    if (parts[1] === 'media' && named(2) && named(3)) return parts[3];
    if (parts[1] === 'run' && parts[2] === 'media' && named(3) && named(4)) return parts[4];
  }
  const letter = /^([A-Za-z]:)/.exec(path);
  if (letter) return letter[1];
  return 'another drive';
}

export type OfflineReason = 'OfflineCopy' | 'OfflineFile';

export const offlineTitles: Record<OfflineReason, string> = {
  OfflineCopy: 'Offline Duplicates',
  OfflineFile: 'Files on Unconnected Drives',
};

const offlineEnding =
  "Processing removes their records; files on an unconnected drive aren't deleted. To check them instead, connect the drive and search again.";

export function offlineQuestion(reason: OfflineReason, paths: string[]): string {
  const n = paths.length;
  const one = n === 1;
  const perDrive = new Map<string, number>();
  for (const path of paths) {
    const drive = driveOfPath(path);
    perDrive.set(drive, (perDrive.get(drive) ?? 0) + 1);
  }
  const lines = [...perDrive.entries()]
    .sort((a, b) => b[1] - a[1])
    .map(([drive, c]) => `  • ${drive}: ${count(c)}`)
    .join('\n');
  const first =
    reason === 'OfflineCopy'
      ? one
        ? `${count(n)} duplicate is on a drive that isn't connected, so it couldn't be checked. Your Keep Order picked a keeper in its group, and this one was left unmarked.`
        : `${count(n)} duplicates are on a drive that isn't connected, so they couldn't be checked. Your Keep Order picked a keeper in each group, and these were left unmarked.`
      : one
        ? `${count(n)} file is on a drive that isn't connected, so it couldn't be checked. If the drive is gone for good, its record is missing files.`
        : `${count(n)} files are on a drive that isn't connected, so they couldn't be checked. If the drive is gone for good, their records are missing files.`;
  const second =
    reason === 'OfflineCopy' ? `Mark ${one ? 'it' : 'them'} for removal too? ${offlineEnding}` : `Mark ${one ? 'it' : 'them'} for removal? ${offlineEnding}`;
  return `${first}\n\n${lines}\n\n${second}`;
}

export function rowFolderPath(row: ResultRow): string {
  const folder = String(row.path ?? '');
  return folder === '' ? String(row.filename ?? '') : `${folder.replace(/\/+$/, '')}/${row.filename ?? ''}`;
}

// True when the groups hold something to act on: a row with a reason other than Keep.
export function hasRelevantRows(groups: unknown): groups is ResultGroup[] {
  if (!Array.isArray(groups) || groups.length === 0) return false;
  return groups.some((group) => Array.isArray(group) && group.some((row) => Array.isArray(row?.algorithm) && row.algorithm.some((code: string) => code !== 'Keep')));
}

export interface SearchFlowDeps {
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  prefs: Pick<PreferencesApi, 'store'>;
  status: StatusApi;
  sources: Pick<SourcesApi, 'databaseStore' | 'searchFoldersStore' | 'setDatabase' | 'reportOpenFailure' | 'chooseSearchSource' | 'ensureDatabaseOpen' | 'openFailure'>;
  results: ResultsHandOff;
  message: Message;
  session: KeyValueStorage;
  // The Metadata search (its own module); not debounced when run from the Search action.
  runMetadataSearch?: () => Promise<void>;
  // True while the 1.x clean-up runs (its cancel finishes the current database first).
  legacyCleanupRunning?: () => boolean;
  // Resolves once the window has painted what changed (the status view's page step).
  painted?: () => Promise<void>;
  log?: (message: string, error?: unknown) => void;
}

export type RerankOutcome = 'done' | 'cancelled' | 'search-again';

export function createSearchFlow(deps: SearchFlowDeps) {
  const log = deps.log ?? ((message: string, error?: unknown) => console.error(message, error));
  const { status, sources, results } = deps;
  const isRemove = sessionStore('isRemove', true, deps.session, log);
  const isFilesOnly = sessionStore('isFilesOnly', false, deps.session, log);
  const metadataFields: Writable<MetadataFields> = sessionStore('metadata', { ...defaultMetadataFields }, deps.session, log);
  const rankedWithStore = results.rankedWithStore;
  const updatingResultsStore = writable(false);
  // The last search ran to its end and found nothing to process.
  const foundNothingStore = writable(false);
  const offlineAnswers = new Map<OfflineReason, boolean>();

  const orderText = (order: PreservationRule[] | undefined) => JSON.stringify(order ?? []);

  async function storeNewResults(groups: ResultGroup[], source: ResultsSource | null): Promise<void> {
    offlineAnswers.clear();
    await results.setResults(groups, true, source);
  }

  function clearAll(): void {
    results.clearResults();
    rankedWithStore.set(null);
    status.noResultsReason.set(null);
  }

  async function checkSavedAudioData(decision?: 'connect' | 'without_saving' | 'start_new'): Promise<boolean> {
    const prefs = deps.prefs.store.get();
    const deep = prefs.search_type === 'audio' || (prefs.search_type === 'cleanup' && prefs.cleanup_mode === 'deep');
    if (!deep) return true;
    let problem: string | null = null;
    try {
      problem = await deps.invoke<string | null>('velmara_problem');
    } catch (error) {
      log('Could not check saved audio data:', error);
    }
    if (!problem) return true;
    let choice = decision;
    if (!choice) {
      const pressed = await deps.message(savedDataQuestion(problem), { title: 'Saved Audio Data', kind: 'warning', buttons: savedDataButtons });
      choice = pressed === 'Create New Saved Data' ? 'start_new' : pressed === 'Search Without Saving' ? 'without_saving' : 'connect';
    }
    if (choice === 'connect') return false;
    if (choice === 'start_new') {
      try {
        await deps.invoke('velmara_move', { folder: null, useExisting: true });
      } catch (error) {
        await deps.message(`Could not create new saved audio data: ${error}`, { title: 'Saved Audio Data', kind: 'error' });
        return false;
      }
    }
    return true;
  }

  // The kept rows on unconnected drives, by reason, in one pass over the groups (this runs
  // right after a search's results are stored, before they are drawn).
  function keptOfflineRows(): Record<OfflineReason, ResultRow[]> {
    const found: Record<OfflineReason, ResultRow[]> = { OfflineCopy: [], OfflineFile: [] };
    for (const group of results.groups())
      for (const row of group) {
        const codes = row.algorithm;
        if (codes.length < 2 || !codes.includes('Keep')) continue;
        if (codes.includes('OfflineCopy')) found.OfflineCopy.push(row);
        if (codes.includes('OfflineFile')) found.OfflineFile.push(row);
      }
    return found;
  }

  async function offerOfflineMarking(): Promise<void> {
    const offline = keptOfflineRows();
    for (const reason of ['OfflineCopy', 'OfflineFile'] as OfflineReason[]) {
      // Still kept: marking the first reason's rows may have checked some of the second's.
      const rows = offline[reason].filter((row) => row.algorithm.includes('Keep'));
      if (rows.length === 0) continue;
      let mark = offlineAnswers.get(reason);
      if (mark === undefined) {
        const pressed = await deps.message(offlineQuestion(reason, rows.map(rowFolderPath)), {
          title: offlineTitles[reason],
          kind: 'info',
          buttons: ['Mark for Removal', 'Keep Them'],
        });
        mark = pressed === 'Mark for Removal';
        offlineAnswers.set(reason, mark);
      }
      if (mark) results.markRows(rows, true);
    }
  }

  async function runSearch(interactive: boolean, folders?: string[]): Promise<boolean> {
    if (interactive && !(await checkSavedAudioData())) return false;
    isRemove.set(true);
    isFilesOnly.set(folders !== undefined);
    if (folders !== undefined) {
      await sources.setDatabase(folderSearchUrl, false);
    } else {
      const source = sources.databaseStore.get();
      if (!source) return false;
      // The file may have changed since it was chosen: a reopen that fails says why. Only the
      // user's own search repeats the 1.x offer: the assistant's asks nothing.
      if ((await sources.setDatabase(source.url, false, interactive)) === null && source.url !== '') {
        if (!interactive) throw sources.openFailure() ?? searchTexts.noDatabase;
        await sources.reportOpenFailure(source.url);
        return false;
      }
    }
    status.setShowStatus(true);
    try {
      const prefs = deps.prefs.store.get();
      if (!prefs || !Array.isArray(prefs.algorithms)) {
        log('Preferences store not properly initialized');
        await deps.message(searchTexts.settingsMissing, { title: 'Velmara', kind: 'error' });
        return false;
      }
      clearAll();
      foundNothingStore.set(false);
      const enabled = buildSearchSwitches(prefs);
      const pref = searchPreferences(prefs);
      status.startProgress();
      const source = sources.databaseStore.get();
      if (!source || !source.url) {
        if (interactive) await deps.message(searchTexts.noDatabase, { title: 'Search', kind: 'info' });
        else throw searchTexts.noDatabase;
        return false;
      }
      const args: Record<string, unknown> = { enabled, pref };
      if (folders !== undefined) args.folders = folders;
      status.awaitReply(true);
      const searched = openingOf(source);
      let groups: unknown;
      try {
        groups = await deps.invoke<unknown>('search', args);
      } finally {
        status.awaitReply(false);
      }
      // Another source opened meanwhile: these rows are not its records.
      if (!sameSource(searched, openingOf(sources.databaseStore.get()))) throw sourceTexts.otherSource;
      if (folders !== undefined && Array.isArray(groups)) sources.databaseStore.set({ ...sources.databaseStore.get()!, size: groups.length });
      if (hasRelevantRows(groups)) {
        status.showResultsStep(groups.reduce((sum, group) => sum + (Array.isArray(group) ? group.length : 0), 0));
        await deps.painted?.();
        await storeNewResults(groups, searched);
        if (enabled.basic || enabled.waveform)
          rankedWithStore.set({ order: orderText(prefs.preservation_order), search: folders !== undefined ? 'folders' : 'database' });
        status.setShowStatus(false);
        if (interactive) await offerOfflineMarking();
        return true;
      }
      status.setShowStatus(false);
      foundNothingStore.set(true);
      if (interactive) await deps.message(searchTexts.noResults, { title: 'Search', kind: 'info' });
      return false;
    } catch (error) {
      status.setShowStatus(false);
      if (!interactive) throw error;
      if (String(error) !== 'Aborted') await deps.message(failureText(error), { title: searchTexts.stopped, kind: 'warning' });
      return false;
    } finally {
      status.setShowStatus(false);
    }
  }

  async function requestCancel(): Promise<void> {
    if (deps.legacyCleanupRunning?.()) {
      const now = status.progress.get();
      status.progress.set({ ...now, subsearchMessage: searchTexts.cancellingLegacy });
      await deps.invoke('cancel_search').catch((error) => log('Could not cancel:', error));
      return;
    }
    status.cancelling.set(true);
    try {
      await deps.invoke('cancel_search');
    } catch (error) {
      log('Could not cancel the search:', error);
      status.cancelling.set(false);
    }
  }

  async function toggleSearch(folders?: string[]): Promise<boolean> {
    if (status.showStatus.get()) {
      await requestCancel();
      return false;
    }
    status.searchWindowOpen.set(false);
    return runSearch(true, folders);
  }

  async function runChosenSearch(): Promise<void> {
    if (status.showStatus.get()) return;
    const source = sources.databaseStore.get();
    const prefs = deps.prefs.store.get();
    const chooseFirst = async () => {
      status.searchWindowOpen.set(true);
      await sources.chooseSearchSource();
    };
    if (!hasSource(source)) return chooseFirst();
    if (isFolderSearch(source)) {
      const folders = sources.searchFoldersStore.get();
      if (!folders || folders.length === 0) return chooseFirst();
      if (prefs.search_type === 'metadata') {
        status.searchWindowOpen.set(true);
        await deps.message(searchTexts.metadataNeedsDatabase, { title: 'Search', kind: 'info' });
        return;
      }
      if (!canRunSearchType(prefs.search_type, prefs.algorithms, prefs.cleanup_mode)) {
        status.searchWindowOpen.set(true);
        return;
      }
      await toggleSearch(folders);
      return;
    }
    if (prefs.search_type === 'metadata') {
      if (!metadataFields.get().find || !deps.runMetadataSearch) {
        status.searchWindowOpen.set(true);
        return;
      }
      isFilesOnly.set(false);
      status.setShowStatus(true);
      try {
        await sources.ensureDatabaseOpen();
        await deps.runMetadataSearch();
      } finally {
        status.setShowStatus(false);
      }
      return;
    }
    if (!canRunSearchType(prefs.search_type, prefs.algorithms, prefs.cleanup_mode)) {
      status.searchWindowOpen.set(true);
      return;
    }
    await toggleSearch();
  }

  interface RerankOptions {
    keepMyChoices: boolean;
  }

  async function rerankOnScreen(options?: RerankOptions): Promise<RerankOutcome> {
    const assistant = options !== undefined;
    const ranked = rankedWithStore.get();
    if (!ranked) {
      if (assistant) throw new Error("These results can't be updated: run a Duplicates or Similarity search first");
      return 'cancelled';
    }
    if (updatingResultsStore.get()) {
      if (assistant) throw new Error('The results are already being updated');
      return 'cancelled';
    }
    const manual = results.manualCheckCount();
    let keep = false;
    if (manual > 0) {
      if (assistant) keep = options.keepMyChoices;
      else {
        const one = manual === 1;
        const pressed = await deps.message(
          `You checked or unchecked ${count(manual)} ${one ? 'row' : 'rows'} yourself. Keep ${one ? 'that choice' : 'those choices'}, or let the new Keep Order decide every row?`,
          { title: 'Update Results', kind: 'info', buttons: ['Keep My Choices', 'Use New Keep Order'] },
        );
        keep = pressed === 'Keep My Choices';
      }
    }
    const order = deps.prefs.store.get().preservation_order;
    updatingResultsStore.set(true);
    let reply: unknown;
    try {
      reply = await deps.invoke<unknown>('rerank_results', { preservationOrder: order });
    } catch (error) {
      const text = String(error);
      if (text.startsWith('search-again:')) {
        const column = text.slice(13);
        if (assistant) throw new Error(`The Keep Order now uses ${column}, which this search didn't read: run the search again`);
        const pressed = await deps.message(`Your Keep Order now uses ${column}, which this search didn't read. Search again to use it.`, {
          title: 'Update Results',
          kind: 'info',
          buttons: ['Search Again', 'Cancel'],
        });
        return pressed === 'Search Again' ? 'search-again' : 'cancelled';
      }
      if (text === 'no-search') {
        rankedWithStore.set(null);
        if (assistant) throw new Error("These results can't be updated any more: run the search again");
        await deps.message("These results can't be updated any more. Search again to use your new Keep Order.", { title: 'Update Results' });
        return 'cancelled';
      }
      if (assistant) throw new Error(`Couldn't update the results: ${text}`);
      await deps.message(`Couldn't update the results: ${text}`, { title: 'Update Results', kind: 'error' });
      return 'cancelled';
    } finally {
      updatingResultsStore.set(false);
    }
    results.applyReranked(reply);
    if (!assistant) await offerOfflineMarking();
    if (keep) results.restoreManualChecks();
    else results.forgetManualChecks();
    return 'done';
  }

  // The Update Results button: re-rank, and search again the same way when the user asks to.
  async function updateResults(): Promise<void> {
    const ranked = rankedWithStore.get();
    if ((await rerankOnScreen()) !== 'search-again') return;
    if (ranked?.search === 'folders') await toggleSearch(sources.searchFoldersStore.get());
    else await toggleSearch();
  }

  return {
    isRemove,
    isFilesOnly,
    metadataFields,
    rankedWithStore,
    updatingResultsStore,
    keepOrderChangedStore: results.keepOrderChangedStore,
    foundNothingStore,
    offlineAnswers,
    checkSavedAudioData,
    offerOfflineMarking,
    runSearch,
    requestCancel,
    toggleSearch,
    runChosenSearch,
    rerankOnScreen,
    updateResults,
    clearResults: clearAll,
  };
}

export type SearchFlowApi = ReturnType<typeof createSearchFlow>;

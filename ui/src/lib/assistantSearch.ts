// The assistant's requests that drive the main window's search road: opening a database, running
// a search (its options stored as the user's own), its progress, re-ranking, the Keep Order
// proposal (always asked in a dialog), the Metadata search and its preview, the Process window
// (opened, never confirmed), the 1.x clean-up offers and quitting. No dialog shows for a refusal.
import { countChecked, hasRows, payloadObject, resultsSummary, type AssistantResultsView, type Payload } from './assistantResults';
import { canRunSearchType } from './searchTypes';
import {
  argumentError,
  booleanArgument,
  choiceArgument,
  expected,
  numberArgument,
  required,
  textArgument,
  textsArgument,
} from './assistantArguments';
import { isFolderSearch, type SourceRecord, type RecentDatabase } from './database';
import type { Algorithm, Preferences, PreferencesApi, PreservationRule } from './preferences';
import { replacementPreview } from './results/model';
import type { MetadataFields, RankedWith, ResultRow } from './results/types';
import { driveOfPath, rowFolderPath, type RerankOutcome } from './search';
import { sourceTexts } from './resultsSource';
import { sqlitePath, sqliteUrl } from './sqliteUrl';
import type { SearchProgress } from './status';
import { formatCount } from './numbers';

type Get<T> = { get(): T };
type Kind = 'info' | 'warning' | 'error';
export type SavedDataDecision = 'connect' | 'without_saving' | 'start_new';

export interface AssistantSearchDeps {
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  message: (text: string, options?: { title?: string; kind?: Kind; buttons?: string[] }) => Promise<string>;
  prefs: Pick<PreferencesApi, 'store' | 'updatePreference'>;
  view: AssistantResultsView;
  status: {
    showStatus: Get<boolean>;
    progress: Get<SearchProgress>;
    searchWindowOpen: { set(open: boolean): void };
    setShowStatus(shown: boolean): void;
  };
  sources: {
    databaseStore: Get<SourceRecord | null>;
    searchFoldersStore: { set(folders: string[]): void };
    recentDatabases: Get<RecentDatabase[]>;
    setDatabase(url: string, isCompare?: boolean, offerCleanup?: boolean): Promise<SourceRecord | null>;
    ensureDatabaseOpen(): Promise<void>;
    // Why the last open failed.
    openFailure(): string | null;
  };
  search: {
    runSearch(interactive: boolean, folders?: string[]): Promise<boolean>;
    checkSavedAudioData(decision?: SavedDataDecision): Promise<boolean>;
    rerankOnScreen(options?: { keepMyChoices: boolean }): Promise<RerankOutcome>;
    updatingResultsStore: Get<boolean>;
    rankedWithStore: Get<RankedWith | null>;
    metadataFields: Get<MetadataFields> & { set(fields: MetadataFields): void };
    // True while the rows on screen are for processing, false for a Metadata search's rows.
    isRemove: Get<boolean>;
  };
  results: {
    markRows(rows: ResultRow[], checked: boolean): number;
    manualCheckCount(): number;
  };
  // The Metadata search; a failure is thrown, no dialog shown.
  findMetadata(): Promise<void>;
  // False while a source opens: the popup then stays closed.
  openProcessPopup(): boolean;
  legacy: {
    offerLegacyCleanup(): Promise<void>;
    offerLegacyCleanupAll(): Promise<void>;
  };
}

export const assistantNotes = {
  legacyColumns:
    'This database still has columns Velmara 1.x added, which can cause problems in Soundminer. Tell the user, and offer to clean it up with offer_1x_cleanup.',
  unconnectedDrives:
    'These couldn\'t be checked, so they\'re kept (offline_files: keep). If the drive is gone for good, mark them with set_checked, reason "Duplicates on unconnected drives" or "Files on unconnected drives", or search again with offline_files: mark. Otherwise connect the drive and search again.',
  prepareReplace: 'Nothing written yet. To apply, call open_process_window: the user reviews and confirms in Replace Metadata.',
  processWindow: "Velmara's Process window is open. Only the user's click there processes anything; you can't confirm it.",
  cleanupAll: 'Velmara showed its cleanup for every database in the folder; the user chose there.',
  noLegacyData: 'This database has no Velmara 1.x data.',
};

export function savedDataRefusal(problem: string): string {
  return `${problem}. Nothing was searched. Ask the user which they want: connect the drive and search again; create new saved audio data in Velmara's own folder (search again with saved_audio_data: "start_new"; the drive's data stays where it is); or search without saving (saved_audio_data: "without_saving": every file is read again and nothing is kept).`;
}

// Keep Order proposal texts ------------------------------------------------------------------------

const operatorWords: Record<string, string> = {
  Largest: 'largest',
  Smallest: 'smallest',
  Contains: 'contains',
  DoesNotContain: "doesn't contain",
  Is: 'is',
  IsNot: "isn't",
  IsEmpty: 'is empty',
  IsNotEmpty: "isn't empty",
};
const withoutVariable = ['Largest', 'Smallest', 'IsEmpty', 'IsNotEmpty'];

export function proposedRuleText(rule: PreservationRule): string {
  const head = `${rule.column} ${operatorWords[rule.operator] ?? rule.operator}`;
  return withoutVariable.includes(rule.operator) ? head : `${head} “${rule.variable}”`;
}

function ruleList(rules: PreservationRule[]): string {
  if (rules.length === 0) return '  (none)';
  return rules.map((rule, index) => `  ${index + 1}. ${proposedRuleText(rule)}`).join('\n');
}

const count = (n: unknown) => formatCount(Number(n ?? 0));

export function proposalText(current: PreservationRule[], proposed: PreservationRule[], reason: string, summary: unknown): string {
  const proposedTexts = new Set(proposed.map(proposedRuleText));
  const removed = current.filter((rule) => !proposedTexts.has(proposedRuleText(rule)));
  const parts = ['Your AI assistant suggests a new Keep Order.', ''];
  if (removed.length > 0) {
    parts.push(removed.length === 1 ? '⚠️ Removes this rule of yours:' : `⚠️ Removes these ${removed.length} rules of yours:`);
    for (const rule of removed) parts.push(`  • ${proposedRuleText(rule)}`);
    parts.push('');
  }
  parts.push(reason, '', 'Now:', ruleList(current), '', 'Suggested:', ruleList(proposed));
  if (summary && typeof summary === 'object') {
    const { groups, keeper_changes_vs_current, ties } = summary as Payload;
    parts.push('', `On your last search (${count(groups)} groups): ${count(keeper_changes_vs_current)} would keep a different file, ${count(ties)} are ties no rule decides.`);
  }
  return parts.join('\n');
}

function rulesOf(value: unknown): PreservationRule[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((rule) => rule && typeof rule === 'object')
    .map((rule) => ({ column: String(rule.column ?? ''), operator: String(rule.operator ?? ''), variable: String(rule.variable ?? '') }));
}

// run_search's options as preference changes --------------------------------------------------

const audioAsDeepMode: Record<string, string> = { dual_mono: 'dual_mono', silent: 'dead_air', trim: 'trim' };
const searchTypes = ['duplicates', 'audio', 'compare', 'cleanup'] as const;
const audioModes = ['exact', 'similar', 'subset', 'dual_mono', 'silent', 'trim'] as const;
const deepModes = ['dual_mono', 'dead_air', 'trim', 'trim_ends', 'trim_gaps', 'downsample'] as const;
const savedDataDecisions = ['connect', 'without_saving', 'start_new'] as const;

// run_search's arguments, each of the kind the tool defines; a value of another kind is refused
// before anything is stored.
export function runSearchOptions(payload: Payload) {
  const silent = Object.hasOwn(payload, 'silent_below_db') ? payload.silent_below_db : undefined;
  if (silent !== undefined && silent !== null && silent !== 'digital' && !(typeof silent === 'number' && Number.isFinite(silent)))
    throw argumentError('silent_below_db', 'a level in dBFS, "digital" or null', silent);
  return {
    type: choiceArgument(payload, 'type', searchTypes),
    commonSuffixes: booleanArgument(payload, 'common_suffixes'),
    audiosuiteTags: booleanArgument(payload, 'audiosuite_tags'),
    similarMode: choiceArgument(payload, 'similar_mode', ['fast', 'careful']),
    deepMode: choiceArgument(payload, 'deep_mode', deepModes),
    downsampleLevel: numberArgument(payload, 'downsample_level'),
    trimPadding: numberArgument(payload, 'trim_padding'),
    trimGaps: booleanArgument(payload, 'trim_gaps'),
    // Absent: unchanged; null or "digital": digital silence.
    silentBelowDb: silent === undefined ? undefined : silent === null || silent === 'digital' ? -150 : (silent as number),
    audioMode: choiceArgument(payload, 'audio_mode', audioModes),
    otherDatabase: textArgument(payload, 'other_database'),
    otherFolders: textsArgument(payload, 'other_folders'),
    compareMode: choiceArgument(payload, 'compare_mode', ['in_other', 'not_in_other']),
    missingFiles: booleanArgument(payload, 'missing_files'),
    shorterThan: numberArgument(payload, 'shorter_than'),
    longerThan: numberArgument(payload, 'longer_than'),
    nameContains: textsArgument(payload, 'name_contains'),
    folders: textsArgument(payload, 'folders'),
    savedAudioData: choiceArgument(payload, 'saved_audio_data', savedDataDecisions),
    offlineFiles: choiceArgument(payload, 'offline_files', ['keep', 'mark']),
  };
}

export type RunSearchOptions = ReturnType<typeof runSearchOptions>;

// The preference fields a run_search request sets, in the order they are stored (the algorithm
// list, then the search type, last). Throws the request's refusal.
export function runSearchChanges(prefs: Preferences, payload: Payload): [keyof Preferences, unknown][] {
  return searchChanges(prefs, runSearchOptions(payload));
}

function searchChanges(prefs: Preferences, options: RunSearchOptions): [keyof Preferences, unknown][] {
  let type: string = options.type ?? prefs.search_type;
  let audioMode: string | undefined = options.audioMode;
  let deepMode: string | undefined = options.deepMode;
  let trimGaps = options.trimGaps;
  if (type === 'audio' && audioMode !== undefined && audioMode in audioAsDeepMode) {
    type = 'cleanup';
    deepMode = audioAsDeepMode[audioMode];
    audioMode = undefined;
  }
  if (deepMode === 'trim_ends' || deepMode === 'trim_gaps') {
    trimGaps = deepMode === 'trim_gaps';
    deepMode = 'trim';
  }
  const changes: [keyof Preferences, unknown][] = [];
  if (type === 'cleanup') {
    changes.push(['cleanup_mode', deepMode !== undefined ? 'deep' : 'basic']);
    if (deepMode !== undefined) changes.push(['deep_mode', deepMode]);
  }
  const algorithms: Algorithm[] = (prefs.algorithms ?? []).map((a) => ({ ...a }));
  const change = (id: string, fields: Record<string, unknown>) => {
    const found = algorithms.find((a) => a.id === id);
    if (found) Object.assign(found, fields);
  };
  if (options.commonSuffixes !== undefined) change('filename', { enabled: options.commonSuffixes });
  if (options.audiosuiteTags !== undefined) change('audiosuite', { enabled: options.audiosuiteTags });
  if (options.missingFiles !== undefined) change('invalidpath', { enabled: options.missingFiles });
  const shorter = options.shorterThan;
  if (shorter !== undefined) change('duration', shorter > 0 ? { enabled: true, min_dur: shorter } : { enabled: false });
  const longer = options.longerThan;
  if (longer !== undefined) change('longduration', longer > 0 ? { enabled: true, max_dur: longer } : { enabled: false });
  if (options.trimPadding !== undefined && options.trimPadding >= 0) change('trim', { trim_pad: options.trimPadding });
  if (trimGaps !== undefined) change('trim', { trim_gaps: trimGaps });
  if (options.downsampleLevel !== undefined) change('downsample', { downsample_level: Math.min(-60, Math.max(-120, options.downsampleLevel)) });
  if (options.silentBelowDb !== undefined) change('silent', { enabled: true, silent_db: options.silentBelowDb });
  if (options.nameContains !== undefined) {
    change('filetags', { enabled: options.nameContains.length > 0 });
    changes.push(['autoselects', [...options.nameContains]]);
  }
  if (type === 'compare') {
    const folders = options.otherFolders ?? [];
    if (options.otherDatabase !== undefined && options.otherDatabase !== '') {
      change('dbcompare', { db: sqliteUrl(sqlitePath(options.otherDatabase)), folders: [] });
    } else if (folders.length > 0) change('dbcompare', { db: null, folders: [...folders] });
    else if (!canRunSearchType('compare', algorithms)) throw new Error('compare needs other_database or other_folders');
    change('dbcompare', { enabled: true });
    if (options.compareMode) changes.push(['compare_mode', options.compareMode]);
  }
  if (audioMode !== undefined) changes.push(['audio_mode', audioMode]);
  if (options.similarMode !== undefined) changes.push(['similar_careful', options.similarMode === 'careful']);
  changes.push(['algorithms', algorithms], ['search_type', type]);
  return changes;
}

export function createAssistantSearch(deps: AssistantSearchDeps) {
  const { status, sources, search, view } = deps;
  const prefs = () => deps.prefs.store.get();
  const rows = () => view.groups().flat();

  const legacyColumns = async (): Promise<string[] | null> => {
    try {
      const columns = await deps.invoke<string[]>('check_legacy_data');
      return Array.isArray(columns) ? columns : [];
    } catch {
      return null;
    }
  };

  async function openDatabase(payload: unknown): Promise<Payload> {
    if (status.showStatus.get()) throw new Error('A search is running: wait for it, or cancel it first');
    const url = String(payloadObject(payload).url ?? '');
    const source = await sources.setDatabase(url, false, false);
    if (!source || !source.url) throw new Error(`Couldn't open it: ${sources.openFailure() ?? 'unknown error'}`);
    const answer: Payload = { opened: source.name, records: source.size };
    const columns = (await legacyColumns()) ?? [];
    if (columns.length > 0) answer.velmara_1x_data = { columns, note: assistantNotes.legacyColumns };
    return answer;
  }

  async function runSearch(payload: unknown): Promise<Payload> {
    if (status.showStatus.get()) throw new Error('A search is already running');
    const options = runSearchOptions(payloadObject(payload));
    for (const [field, value] of searchChanges(prefs(), options)) await deps.prefs.updatePreference(field, value as never);
    const now = prefs();
    if (now.search_type === 'audio' || (now.search_type === 'cleanup' && now.cleanup_mode === 'deep')) {
      const problem = await deps.invoke<string | null>('velmara_problem').catch(() => null);
      if (problem && !(await search.checkSavedAudioData(options.savedAudioData ?? 'connect')))
        throw new Error(savedDataRefusal(problem));
    }
    status.searchWindowOpen.set(false);
    const folders = options.folders ?? [];
    let found: boolean;
    if (folders.length > 0) {
      sources.searchFoldersStore.set([...folders]);
      found = await search.runSearch(false, folders);
    } else {
      if (!sources.databaseStore.get()?.url) throw new Error('No database is open: use open_database first');
      found = await search.runSearch(false);
    }
    // Marking changes the rows' codes in place, so the kept ones are read after it.
    const offline: ResultRow[] = [];
    for (const group of view.groups())
      for (const row of group) if (row.algorithm.includes('OfflineCopy') || row.algorithm.includes('OfflineFile')) offline.push(row);
    if (options.offlineFiles === 'mark') deps.results.markRows(offline, true);
    const kept = offline.filter((row) => row.algorithm.includes('Keep'));
    const answer: Payload = { finished: true, found_results: found, ...resultsSummary(view) };
    if (kept.length > 0) {
      const drives = new Map<string, number>();
      for (const row of kept) {
        const drive = driveOfPath(rowFolderPath(row));
        drives.set(drive, (drives.get(drive) ?? 0) + 1);
      }
      answer.on_unconnected_drives = {
        kept_for_now: kept.length,
        by_drive: [...drives].map(([drive, n]) => ({ drive, count: n })),
        note: assistantNotes.unconnectedDrives,
      };
    }
    return answer;
  }

  function searchProgress(): Payload {
    const p = status.progress.get();
    return {
      running: status.showStatus.get(),
      updating_results: search.updatingResultsStore.get(),
      stage: p.searchStage,
      percent: p.searchProgress,
      message: p.searchMessage,
      detail: p.subsearchMessage,
      detail_percent: p.subsearchProgress,
    };
  }

  async function updateResults(payload: unknown): Promise<Payload> {
    const keepMyChoices = choiceArgument(payloadObject(payload), 'manual_checks', ['keep', 'replace']) !== 'replace';
    const markedBefore = countChecked(view.groups());
    const byHand = deps.results.manualCheckCount();
    await search.rerankOnScreen({ keepMyChoices });
    const answer: Payload = { updated: true, marked_before: markedBefore, ...resultsSummary(view) };
    if (byHand > 0) {
      answer.checked_by_hand = byHand;
      answer.hand_checks = keepMyChoices ? 'kept' : 'replaced by the Keep Order';
    }
    return answer;
  }

  async function proposeKeepOrder(payload: unknown): Promise<string> {
    const request = payloadObject(payload);
    const rules = rulesOf(request.rules);
    const text = proposalText(prefs().preservation_order ?? [], rules, String(request.reason ?? ''), request.summary);
    const rerankable = search.rankedWithStore.get() !== null;
    const buttons = rerankable ? ['Save & Update Results', 'Save', 'Cancel'] : ['Save', 'Cancel'];
    const pressed = await deps.message(text, { title: 'New Keep Order', kind: 'info', buttons });
    if (pressed !== 'Save' && pressed !== 'Save & Update Results') return 'declined';
    await deps.prefs.updatePreference('preservation_order', rules);
    if (pressed === 'Save') return 'saved';
    return (await search.rerankOnScreen()) === 'done' ? 'saved_and_updated' : 'saved';
  }

  function recentDatabases(): Payload[] {
    return sources.recentDatabases.get().map((entry) => ({ name: entry.name, path: sqlitePath(entry.url) }));
  }

  const noDatabase = (source: SourceRecord | null) => !source?.url || isFolderSearch(source);

  // A failed search leaves the fields, the search type and the rows as they were before it.
  async function metadataFind(payload: unknown): Promise<Payload> {
    const request = payloadObject(payload);
    const find = required(textArgument(request, 'find'), 'find', expected.text);
    const column = textArgument(request, 'column');
    const caseSensitive = booleanArgument(request, 'case_sensitive');
    if (status.showStatus.get()) throw new Error('A search is running');
    if (noDatabase(sources.databaseStore.get())) throw new Error('No database is open');
    const fields = search.metadataFields.get();
    const searchType = prefs().search_type;
    search.metadataFields.set({
      ...fields,
      find,
      column: column !== undefined && column !== '' ? column : fields.column,
      case_sensitive: caseSensitive === true,
    });
    await deps.prefs.updatePreference('search_type', 'metadata');
    status.setShowStatus(true);
    try {
      await sources.ensureDatabaseOpen();
      await deps.findMetadata();
    } catch (error) {
      search.metadataFields.set(fields);
      await deps.prefs.updatePreference('search_type', searchType);
      throw error;
    } finally {
      status.setShowStatus(false);
    }
    const found = rows();
    return { found: found.length, samples: found.slice(0, 10).map((row) => ({ recid: row.id, path: rowFolderPath(row), value: row.value ?? '' })) };
  }

  // Only the rows of a Metadata search are replaced in.
  function metadataPrepareReplace(payload: unknown): Payload {
    const replace = required(textArgument(payloadObject(payload), 'replace'), 'replace', expected.text);
    const found = rows();
    if (found.length === 0 || !search.metadataFields.get().find || search.isRemove.get()) throw new Error('Run metadata_find first');
    const fields = { ...search.metadataFields.get(), replace };
    search.metadataFields.set(fields);
    const preview = found.slice(0, 10).map((row) => ({ recid: row.id, before: row.value ?? '', after: replacementPreview(row, fields).text }));
    return { records: found.length, preview, note: assistantNotes.prepareReplace };
  }

  function openProcessWindow(): Payload {
    const groups = view.groups();
    if (!hasRows(groups)) throw new Error('No results to process');
    if (!deps.openProcessPopup()) throw new Error(sourceTexts.opening);
    return { opened: true, marked_for_processing: countChecked(groups), note: assistantNotes.processWindow };
  }

  async function offerCleanup(payload: unknown): Promise<Payload> {
    const scope = choiceArgument(payloadObject(payload), 'scope', ['this', 'all']);
    if (status.showStatus.get()) throw new Error('A search is running: wait for it first');
    if (scope === 'all') {
      await deps.legacy.offerLegacyCleanupAll();
      return { offered: true, scope: 'all', note: assistantNotes.cleanupAll };
    }
    if (noDatabase(sources.databaseStore.get())) throw new Error('No database is open');
    const columns = (await legacyColumns()) ?? [];
    if (columns.length === 0) return { offered: false, note: assistantNotes.noLegacyData };
    await deps.legacy.offerLegacyCleanup();
    const remaining = (await legacyColumns()) ?? columns;
    return { offered: true, removed: remaining.length === 0, remaining_columns: remaining };
  }

  function quitApp(): Payload {
    if (status.showStatus.get() || search.updatingResultsStore.get())
      throw new Error('A search or processing is running: wait for it to finish (or cancel the search) before quitting');
    return { ok: true };
  }

  return {
    results_summary: () => resultsSummary(view),
    propose_keep_order: proposeKeepOrder,
    recent_databases: recentDatabases,
    open_database: openDatabase,
    run_search: runSearch,
    search_progress: searchProgress,
    update_results: updateResults,
    metadata_find: metadataFind,
    metadata_prepare_replace: metadataPrepareReplace,
    open_process_window: openProcessWindow,
    offer_1x_cleanup: offerCleanup,
    quit_app: quitApp,
  };
}

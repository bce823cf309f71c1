// The results state of the main window: the result groups, the Why index and context, the
// user's hand checks, the filter, sort and selection, and the derived lists the table draws.
// Rows are kept as received; a check change replaces the rows' code lists, adjusts the scan and
// the shown counts once per distinct code list changed and bumps `checksVersion` instead of
// rebuilding the groups, so a click or a toggle of every row stays cheap with a million rows.
import { isUnderSafePath, onSafeList, type Preferences } from '../preferences';
import { joinPath } from '../paths';
import { runInPieces, type Pause } from '../replyParser';
import { batch, derived, persistentStore, writable, type KeyValueStorage, type Logger, type Readable, type StorageEventSource, type Writable } from '../store';
import type { ResultsSource } from '../resultsSource';
import { isChecked, SharedCodeLists, type CodeList } from './checks';
import { loadColumnConfigs, columnConfigKey, withColumnWidth, defaultColumns, type ColumnConfig } from './columns';
import { listSelectionStep, type HotkeyLookup, type ModifierState } from './selection';
import type { KeeperEntry, MetadataFields, RankedWith, ResultGroup, ResultRow, WhyContext } from './types';
import {
  countCodes,
  defaultSortKey,
  filterEntries,
  filterGroups,
  layoutGroups,
  layoutSteps,
  placeholderRow,
  filterReadsChecks,
  filterShowsRow,
  rescanRows,
  scanGroups,
  scanSteps,
  groupSorter,
  groupsPerStep,
  type FilterEntry,
  type ResultsLayout,
  type ResultsScan,
  type ShownCounts,
} from './views';
import { IdSet, IdTable, type IdSelection } from './rowIds';
import { KeeperIndex, buildWhyContext, whyText as whyTextFor } from './why';

export interface ResultsDeps {
  prefs: Readable<Preferences>;
  addSafePaths: (paths: string[]) => Promise<number>;
  removeSafePaths: (entries: string[]) => Promise<void>;
  storage: KeyValueStorage;
  events?: StorageEventSource;
  log?: Logger;
}

// What the model asks of the screens around it; each screen installs its own.
export interface ResultsHooks {
  openSearchWindow: () => void;
  forgetOfflineAnswers: () => void;
  clearNoResultsReason: () => void;
  // The Compare target's label and the Metadata search's find text, quoted by the Why texts.
  compareTargetLabel: () => string | null;
  metadataFind: () => string;
  // The accelerator of a shortcut id (the mouse gestures of the selection).
  hotkeyFor: HotkeyLookup;
}

// Full path of a row's file.
export function rowFilePath(row: Pick<ResultRow, 'path' | 'filename'>): string {
  return joinPath(row.path, row.filename);
}

// One group per distinct (file name, duration), in order of first appearance.
export function groupRowsByNameAndDuration(rows: ResultRow[]): ResultGroup[] {
  const groups = new Map<string, ResultGroup>();
  for (const row of rows) {
    const key = JSON.stringify([row.filename, row.duration]);
    const group = groups.get(key);
    if (group) group.push(row);
    else groups.set(key, [row]);
  }
  return [...groups.values()];
}

function isRow(value: unknown): value is ResultRow {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

// The back end's reply as groups: a flat list is grouped; anything else is no results. Rows
// without a code list get an empty one so that every rule can read it.
export function normalizeGroups(reply: unknown): ResultGroup[] {
  if (!Array.isArray(reply) || reply.length === 0) return [];
  if (!Array.isArray(reply[0])) return groupRowsByNameAndDuration(cleanRows(reply));
  const groups: ResultGroup[] = new Array(reply.length);
  let count = 0;
  for (const group of reply) if (Array.isArray(group)) groups[count++] = cleanRows(group);
  groups.length = count;
  return groups;
}

function cleanRows(rows: unknown[]): ResultRow[] {
  for (let i = 0; i < rows.length; i++) {
    const row = rows[i];
    if (!isRow(row) || !Array.isArray(row.algorithm)) {
      const fix = (value: ResultRow): ResultRow => (Array.isArray(value.algorithm) ? value : { ...value, algorithm: [] });
      return rows.filter(isRow).map(fix);
    }
  }
  return rows as ResultRow[];
}

// Groups on screen with the re-ranked groups put in: each on-screen group that holds a
// returned record is replaced by the returned group(s) its records lead to, each returned
// group placed once; groups with no returned record stay as they are.
export function mergeRerankedGroups(onScreen: readonly ResultGroup[], returned: readonly ResultGroup[]): ResultGroup[] {
  const groupOf = new Map<number, number>();
  returned.forEach((group, index) => group.forEach((row) => groupOf.set(row.id, index)));
  const placed = new Set<number>();
  const out: ResultGroup[] = [];
  for (const group of onScreen) {
    const leads: number[] = [];
    for (const row of group) {
      const index = groupOf.get(row.id);
      if (index !== undefined && !leads.includes(index)) leads.push(index);
    }
    if (leads.length === 0) {
      out.push(group);
      continue;
    }
    for (const index of leads) {
      if (placed.has(index)) continue;
      placed.add(index);
      out.push(returned[index]);
    }
  }
  return out;
}

// Whole minutes, a colon and the seconds with three decimals padded to six characters.
export function durationText(seconds: number): string {
  const minutes = Math.floor(seconds / 60);
  let rest = seconds - minutes * 60;
  let whole = minutes;
  if (Number(rest.toFixed(3)) >= 60) {
    whole += 1;
    rest = 0;
  }
  return `${whole}:${rest.toFixed(3).padStart(6, '0')}`;
}

export interface MatchPart {
  text: string;
  hit: boolean;
}

export function matchParts(row: Pick<ResultRow, 'value'>, fields: MetadataFields): MatchPart[] {
  const value = String(row.value ?? '');
  if (!fields.find) return [{ text: value, hit: false }];
  const haystack = fields.case_sensitive ? value : value.toLowerCase();
  const needle = fields.case_sensitive ? fields.find : fields.find.toLowerCase();
  const parts: MatchPart[] = [];
  let from = 0;
  for (let at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, from)) {
    if (at > from) parts.push({ text: value.slice(from, at), hit: false });
    parts.push({ text: value.slice(at, at + needle.length), hit: true });
    from = at + needle.length;
  }
  if (from < value.length || parts.length === 0) parts.push({ text: value.slice(from), hit: false });
  return parts;
}

export function replacementPreview(row: Pick<ResultRow, 'value'>, fields: MetadataFields): { text: string; parts: MatchPart[]; unchanged: boolean } {
  const value = String(row.value ?? '');
  const parts = matchParts(row, fields);
  if (!fields.find || !parts.some((part) => part.hit)) return { text: value, parts: [{ text: value, hit: false }], unchanged: true };
  const replaced = parts
    .map((part) => (part.hit ? { text: fields.replace, hit: true } : part))
    .filter((part) => part.text !== '');
  return { text: replaced.map((part) => part.text).join(''), parts: replaced, unchanged: false };
}

export type SortDirection = 'asc' | 'desc';

function afterPaint(run: () => void): void {
  const frame = (globalThis as { requestAnimationFrame?: (run: () => void) => void }).requestAnimationFrame;
  if (frame) frame(() => setTimeout(run, 0));
  else setTimeout(run, 0);
}

export function createResultsModel(deps: ResultsDeps) {
  const log = deps.log ?? ((message: string, error?: unknown) => console.warn(message, error));
  const hooks: ResultsHooks = {
    openSearchWindow: () => {},
    forgetOfflineAnswers: () => {},
    clearNoResultsReason: () => {},
    compareTargetLabel: () => null,
    metadataFind: () => '',
    hotkeyFor: () => '',
  };

  // Results (Part of the results model) --------------------------------------------------------
  const resultsStore = writable<ResultGroup[]>([]);
  // The opening the results came from; null when unknown (nothing then processes them).
  const resultsSourceStore = writable<ResultsSource | null>(null);
  const checksVersion = writable(0);
  const searchFinishedStore = writable(false);
  const metadataLiveStore = writable(false);
  const rankedWithStore = writable<RankedWith | null>(null);
  // The row whose waveform is shown: a row of the results on screen, or none.
  const waveformRowStore = writable<ResultRow | null>(null);
  let whyContext: WhyContext = buildWhyContext(deps.prefs.get(), null, '');
  // The user's checks by row id: 2 checked, 1 unchecked.
  const manualChecks = new IdTable();
  const codeLists = new SharedCodeLists();
  let rowsById: Map<number, ResultRow> | null = null;

  const keepOrderChangedStore = derived([rankedWithStore, deps.prefs], () => {
    const ranked = rankedWithStore.get();
    return ranked !== null && ranked.order !== JSON.stringify(deps.prefs.get().preservation_order ?? []);
  });
  // One scan per list of groups, kept up to date by each check change; setResults scans first
  // (for the default sort) and the derived value reuses that scan.
  let lastScan: { groups: ResultGroup[]; scan: ResultsScan } | null = null;
  function scanFor(groups: ResultGroup[]): ResultsScan {
    if (lastScan && lastScan.groups === groups) return lastScan.scan;
    lastScan = { groups, scan: scanGroups(groups) };
    return lastScan.scan;
  }
  const scanStore = derived([resultsStore, checksVersion], () => scanFor(resultsStore.get()));
  const presence = derived([scanStore], () => {
    const { similarity, trim, peak } = scanStore.get();
    return { similarity, trim, peak };
  });
  const hasSimilarityStore = derived([presence], () => presence.get().similarity);
  const hasTrimStore = derived([presence], () => presence.get().trim);
  const hasPeakStore = derived([presence], () => presence.get().peak);

  // Views -----------------------------------------------------------------------------------------
  const currentFilterStore = writable('Relevant');
  const sortColumnStore = writable('');
  const sortDirectionStore = writable<SortDirection>('asc');
  const selectedItemsStore = writable<IdSelection>(new Set<number>());
  let anchor = -1;
  const enableSelectionsStore = writable(true);
  const clickSelectsOneStore = persistentStore('clickSelectsOneRow', true, deps.storage, deps.events, log);
  const showWaveformStore = persistentStore('showWaveform', true, deps.storage, deps.events, log);
  const showPlayColumnStore = persistentStore('showPlayColumn', false, deps.storage, deps.events, log);
  let scrollPosition = 0;

  const filtersStore = derived([scanStore], () => filterEntries(resultsStore.get(), scanStore.get()));
  // Filters that read the checks (Keep, Remove) recompute on a check change; the others keep
  // their groups, since a check never adds or removes a reason that has a filter. A new sort of
  // the same filter sorts the filtered groups it kept.
  let lastFiltered: { groups: ResultGroup[]; unsorted: ResultGroup[]; results: unknown; filter: string; readsChecks: boolean; sort: string; direction: string } | null = null;
  const sortGroups = groupSorter();
  const filteredGroupsStore = derived([resultsStore, currentFilterStore, sortColumnStore, sortDirectionStore, checksVersion], () => {
    const results = resultsStore.get();
    const filter = currentFilterStore.get();
    const sort = sortColumnStore.get();
    const direction = sortDirectionStore.get();
    const kept = !filterReadsChecks(filter) && lastFiltered && lastFiltered.results === results && lastFiltered.filter === filter ? lastFiltered : null;
    if (kept && kept.sort === sort && kept.direction === direction) return kept.groups;
    const unsorted = kept ? kept.unsorted : filterGroups(results, filter);
    const groups = sort ? sortGroups(unsorted, sort, direction) : unsorted;
    lastFiltered = { groups, unsorted, results, filter, readsChecks: filterReadsChecks(filter), sort, direction };
    return groups;
  });
  // The shown rows, flattened, with their places in their groups and their counts.
  // A new sort of the same filtered groups shows the same rows: their counts carry over.
  let lastLayout: ResultsLayout | null = null;
  let lastLayoutRows: ResultGroup[] | null = null;
  const layoutStore = derived([filteredGroupsStore], () => {
    const groups = filteredGroupsStore.get();
    if (lastLayout && lastLayout.groups === groups) return lastLayout;
    const rows = lastFiltered?.groups === groups ? lastFiltered.unsorted : null;
    lastLayout = layoutGroups(groups, rows && rows === lastLayoutRows ? lastLayout!.counts : undefined);
    lastLayoutRows = rows;
    return lastLayout;
  });
  const filteredItemsStore = derived([layoutStore], () => layoutStore.get().rows);
  // A copy per change, so that subscribers see a new value.
  const shownCountsStore = derived([layoutStore, checksVersion], (): ShownCounts => ({ ...layoutStore.get().counts }));
  const totalChecksStore = derived([shownCountsStore], () => shownCountsStore.get().marked);
  const hasRelevantResults = derived([filtersStore], () => (filtersStore.get()[0]?.count ?? 0) > 0);

  const columnConfigStore = writable<ColumnConfig[]>(loadColumnConfigs(readKey(columnConfigKey), log));
  function readKey(key: string): string | null {
    try {
      return deps.storage.getItem(key);
    } catch (error) {
      log(`Could not read ${key}`, error);
      return null;
    }
  }
  function setColumnConfigs(columns: ColumnConfig[]): void {
    columnConfigStore.set(columns);
    try {
      deps.storage.setItem(columnConfigKey, JSON.stringify(columns));
    } catch (error) {
      log(`Could not store ${columnConfigKey}`, error);
    }
  }

  // Helpers -------------------------------------------------------------------------------------
  function byId(): Map<number, ResultRow> {
    if (!rowsById) {
      rowsById = new Map();
      for (const group of resultsStore.get()) for (const row of group) rowsById.set(row.id, row);
    }
    return rowsById;
  }

  // Counts the stores of groups, so that results prepared in pieces know when newer ones came.
  let storedGroups = 0;
  function storeGroups(groups: ResultGroup[], keepers?: KeeperIndex): void {
    storedGroups++;
    rowsById = null;
    keeperIndex = keepers ? { groups, index: keepers } : null;
    // Built when first asked, or just after the rows are drawn: the Relevant and All views find
    // the kept row in the shown group itself, so the first rows need no index.
    if (groups.length > 0 && !keepers) afterPaint(() => ensureKeeperIndex(groups));
    resultsStore.set(groups);
    if (groups.length === 0) waveformRowStore.set(null);
  }

  let keeperIndex: { groups: ResultGroup[]; index: KeeperIndex } | null = null;
  function ensureKeeperIndex(groups = resultsStore.get()): KeeperIndex | null {
    if (groups !== resultsStore.get()) return null;
    if (keeperIndex?.groups !== groups) keeperIndex = { groups, index: new KeeperIndex(groups) };
    return keeperIndex.index;
  }
  function keeperFor(row: ResultRow): KeeperEntry | undefined {
    return ensureKeeperIndex()!.of(row);
  }

  function refreshWhyContext(): void {
    whyContext = buildWhyContext(deps.prefs.get(), hooks.compareTargetLabel(), hooks.metadataFind());
  }

  // Sets the checks of the rows `each` visits to what `wanted` gives from the row and its state;
  // returns how many changed. The scan and the shown counts follow once per distinct code list
  // changed, for all its rows at once.
  function changeChecks(each: (visit: (row: ResultRow) => void) => void, wanted: (row: ResultRow, checked: boolean) => boolean, record: boolean): number {
    const keepers = ensureKeeperIndex()!;
    // Per code list changed: its rows in groups of their own, and in larger groups.
    const changes = new Map<CodeList, { alone: number; grouped: number }>();
    let changed = 0;
    each((row) => {
      const list = codeLists.of(row.algorithm);
      const checked = wanted(row, list.checked);
      if (checked === list.checked) return;
      row.algorithm = list.flipped();
      let rows = changes.get(list);
      if (!rows) changes.set(list, (rows = { alone: 0, grouped: 0 }));
      if (keepers.grouped(row)) rows.grouped++;
      else rows.alone++;
      if (record) manualChecks.set(row.id, checked ? 2 : 1);
      changed++;
    });
    for (const [list, { alone, grouped }] of changes) {
      if (alone > 0) followCheck(list.codes, list.flipped(), true, alone);
      if (grouped > 0) followCheck(list.codes, list.flipped(), false, grouped);
    }
    return changed;
  }

  // The scan and the shown counts follow `rows` rows' codes changed from `before` to `after`. A
  // filter that reads the checks filters again on `checksChanged` (fresh counts); so does
  // Relevant when a group of one row comes or goes; the others show the same rows, so the rows
  // count when they are shown.
  function followCheck(before: readonly string[], after: readonly string[], alone: boolean, rows: number): void {
    const results = resultsStore.get();
    if (lastScan && lastScan.groups === results) rescanRows(lastScan.scan, before, after, alone, rows);
    const filtered = lastFiltered;
    if (!filtered || filtered.results !== results || !lastLayout || lastLayout.groups !== filtered.groups) {
      lastLayoutRows = null; // its counts missed this change
      return;
    }
    if (filtered.readsChecks) return;
    if (filtered.filter === 'Relevant' && alone && filterShowsRow('Relevant', before, true) !== filterShowsRow('Relevant', after, true)) {
      lastFiltered = null;
      return;
    }
    if (!filterShowsRow(filtered.filter, before, alone)) return;
    countCodes(lastLayout.counts, before, -rows);
    countCodes(lastLayout.counts, after, rows);
  }

  function checksChanged(): void {
    checksVersion.update((n) => n + 1);
  }

  function clearSelection(): void {
    selectedItemsStore.set(new Set());
    anchor = -1;
  }

  const scoreSorts = ['similarity', 'trim', 'peak'];
  function chooseDefaultSort(groups: ResultGroup[]): void {
    const key = defaultSortKey(scanFor(groups));
    if (key) {
      sortColumnStore.set(key);
      sortDirectionStore.set('desc');
    } else if (scoreSorts.includes(sortColumnStore.get())) sortColumnStore.set('');
  }

  // Results -------------------------------------------------------------------------------------
  function setResults(reply: unknown, openSearchWindow = true, source: ResultsSource | null = null): void {
    storeNewResults(normalizeGroups(reply), openSearchWindow, undefined, source);
  }

  // setResults for a large reply: the passes over its rows (the scan, the kept rows, the layout
  // of the view it opens in) run in pieces that let the page run, and the results are then
  // stored at once from them. Dropped when other results were stored meanwhile.
  // `clock.progress` hears the share of the passes done.
  async function setResultsInPieces(
    reply: unknown,
    openSearchWindow = true,
    clock: { pause?: Pause; now?: () => number; progress?: (done: number) => void } = {},
    source: ResultsSource | null = null,
  ): Promise<void> {
    const stored = storedGroups;
    const groups = normalizeGroups(reply);
    const passes = 4;
    const steps = Math.max(1, Math.ceil(groups.length / groupsPerStep));
    let pass = 0;
    const inPieces = <T>(work: Iterator<unknown, T>, expected = steps) => {
      const at = pass++;
      let step = 0;
      const counted: Iterator<unknown, T> = {
        next: () => {
          const next = work.next();
          if (!next.done && ++step % 8 === 0) clock.progress?.((at + Math.min(1, step / expected)) / passes);
          return next;
        },
      };
      return runInPieces(counted, clock.pause, clock.now).finally(() => clock.progress?.((at + 1) / passes));
    };
    const scan = await inPieces(scanSteps(groups));
    const keepers = await inPieces(KeeperIndex.build(groups));
    const filter = currentFilterStore.get();
    const defaultKey = defaultSortKey(scan);
    const current = sortColumnStore.get();
    const sort = defaultKey ?? (scoreSorts.includes(current) ? '' : current);
    const direction = defaultKey ? 'desc' : sortDirectionStore.get();
    const unsorted = filterGroups(groups, filter);
    const shown = sort ? await inPieces(sortGroups.steps(unsorted, sort, direction), 2 * steps) : unsorted;
    if (!sort) pass++;
    const layout = await inPieces(layoutSteps(shown));
    if (stored !== storedGroups) return;
    lastScan = { groups, scan };
    lastFiltered = { groups: shown, unsorted, results: groups, filter, readsChecks: filterReadsChecks(filter), sort, direction };
    lastLayout = layout;
    lastLayoutRows = unsorted;
    storeNewResults(groups, openSearchWindow, keepers, source);
  }

  function storeNewResults(groups: ResultGroup[], openSearchWindow: boolean, keepers: KeeperIndex | undefined, source: ResultsSource | null): void {
    batch(() => {
      refreshWhyContext();
      chooseDefaultSort(groups);
      resultsSourceStore.set(source);
      storeGroups(groups, keepers);
      searchFinishedStore.set(true);
      rankedWithStore.set(null);
      manualChecks.clear();
      clearSelection();
      waveformRowStore.set(null);
    });
    hooks.forgetOfflineAnswers();
    if (openSearchWindow && scanFor(groups).relevant === 0) hooks.openSearchWindow();
  }

  function clearResults(): void {
    batch(() => {
      resultsSourceStore.set(null);
      storeGroups([]);
      rankedWithStore.set(null);
      metadataLiveStore.set(false);
      searchFinishedStore.set(false);
      clearSelection();
    });
    hooks.clearNoResultsReason();
  }

  // Stored groups exactly as given (a load of saved results) under the opening they are shown for:
  // the Why index is rebuilt, the ranking record, the selection and the waveform row cleared;
  // filter, sort and hand checks stay.
  function replaceGroups(stored: unknown, source: ResultsSource | null = null): void {
    const groups = normalizeGroups(stored);
    batch(() => {
      resultsSourceStore.set(source);
      rankedWithStore.set(null);
      clearSelection();
      waveformRowStore.set(null);
      refreshWhyContext();
      storeGroups(groups);
    });
  }

  // Re-ranked groups from the back end put in place of their groups on screen.
  function applyReranked(returned: unknown): void {
    const merged = mergeRerankedGroups(resultsStore.get(), normalizeGroups(returned));
    batch(() => {
      refreshWhyContext();
      storeGroups(merged);
      // The waveform's row is now its returned copy: the table marks the row it shows by identity.
      const shown = waveformRowStore.get();
      if (shown) waveformRowStore.set(byId().get(shown.id) ?? shown);
      const ranked = rankedWithStore.get();
      if (ranked) rankedWithStore.set({ ...ranked, order: JSON.stringify(deps.prefs.get().preservation_order ?? []) });
    });
  }

  function restoreManualChecks(): void {
    const rows = byId();
    changeChecks(
      (visit) => {
        for (const [id] of manualChecks.entries()) {
          const row = rows.get(id);
          if (row) visit(row);
        }
      },
      (row) => manualChecks.get(row.id) === 2,
      false,
    );
    checksChanged();
  }

  function pruneSelection(rows: readonly ResultRow[]): void {
    const ids = new Set(rows.map((row) => row.id));
    const current = selectedItemsStore.get();
    const kept = new Set([...current].filter((id) => ids.has(id)));
    if (kept.size !== current.size) {
      selectedItemsStore.set(kept);
      anchor = -1;
    }
  }

  function removeResultRows(ids: number[]): void {
    const gone = new Set(ids);
    const groups = resultsStore
      .get()
      .map((group) => group.filter((row) => !gone.has(row.id)))
      .filter((group) => group.length > 0);
    batch(() => {
      storeGroups(groups);
      rankedWithStore.set(null);
      const selected = selectedItemsStore.get();
      if (ids.some((id) => selected.has(id))) selectedItemsStore.set(new Set([...selected].filter((id) => !gone.has(id))));
      const shown = waveformRowStore.get();
      if (shown && gone.has(shown.id)) waveformRowStore.set(null);
    });
  }

  // Rows changed in place (after processing): the scan, the filter and the layout are made
  // again from the same groups.
  function updateRows(ids: Iterable<number>, change: (row: ResultRow) => void): void {
    const rows = byId();
    for (const id of ids) {
      const row = rows.get(id);
      if (row) change(row);
    }
    lastScan = null;
    lastFiltered = null;
    resultsStore.set(resultsStore.get());
  }

  function applyConvertedToMono(ids: number[]): void {
    batch(() => {
      updateRows(ids, (row) => {
        row.channels = '1';
        row.algorithm = row.algorithm.filter((code) => code !== 'DualMono');
      });
      const selected = selectedItemsStore.get();
      if (ids.some((id) => selected.has(id))) selectedItemsStore.set(new Set([...selected].filter((id) => !ids.includes(id))));
    });
  }

  function applyDownsampled(done: { id: number; rate: number }[]): void {
    const rates = new Map(done.map((d) => [d.id, d.rate]));
    updateRows(rates.keys(), (row) => {
      row.samplerate = String(rates.get(row.id));
      delete row.downsample;
      row.algorithm = row.algorithm.filter((code) => code !== 'Downsample' && code !== 'NoDownsample');
    });
  }

  function applyTrimmed(done: { id: number; seconds: number }[]): void {
    const lengths = new Map(done.map((d) => [d.id, d.seconds]));
    updateRows(lengths.keys(), (row) => {
      row.duration = durationText(lengths.get(row.id)!);
      delete row.trim;
      row.algorithm = row.algorithm.filter((code) => code !== 'TrimSilence' && code !== 'NoTrim');
    });
  }

  // Checks ----------------------------------------------------------------------------------------
  function toggleRowCheck(row: ResultRow): void {
    if (row === placeholderRow) return;
    changeChecks((visit) => visit(row), (_, checked) => !checked, true);
    checksChanged();
  }

  // The shown rows that are selected, in the shown order, without a list of them: an array of a
  // million rows costs more to make and collect than the walk.
  function eachSelectedRow(visit: (row: ResultRow) => void): void {
    const selected = selectedItemsStore.get();
    if (selected.size === 0) return;
    const rows = filteredItemsStore.get();
    for (let i = 0; i < rows.length; i++) if (selected.has(rows[i].id) && rows[i] !== placeholderRow) visit(rows[i]);
  }

  function selectedRows(): ResultRow[] {
    const out: ResultRow[] = [];
    eachSelectedRow((row) => out.push(row));
    return out;
  }

  function checkRows(each: (visit: (row: ResultRow) => void) => void, wanted: (row: ResultRow, checked: boolean) => boolean): number {
    const changed = changeChecks(each, wanted, true);
    if (changed > 0) checksChanged();
    return changed;
  }

  const checkSelected = () => checkRows(eachSelectedRow, () => true);
  const uncheckSelected = () => checkRows(eachSelectedRow, () => false);
  const toggleSelected = () => checkRows(eachSelectedRow, (_, checked) => !checked);
  // Every row of the results that passes the test gets the state; returns how many changed.
  const setCheckedWhere = (test: (row: ResultRow) => boolean, checked: boolean) =>
    checkRows((visit) => {
      for (const group of resultsStore.get()) for (const row of group) if (test(row)) visit(row);
    }, () => checked);

  // Checks that are not the user's (the offline question's answers).
  function markRows(rows: ResultRow[], checked: boolean): number {
    const changed = changeChecks((visit) => rows.forEach(visit), () => checked, false);
    if (changed > 0) checksChanged();
    return changed;
  }

  // Always Safe -----------------------------------------------------------------------------------
  async function markAlwaysSafe(rows: ResultRow[]): Promise<number> {
    const added = await deps.addSafePaths(rows.map(rowFilePath));
    const safe = deps.prefs.get().safe_folders ?? [];
    setCheckedWhere((row) => isUnderSafePath(rowFilePath(row), safe), false);
    return added;
  }

  const markSelectedAlwaysSafe = () => markAlwaysSafe(selectedRows());

  function isRowAlwaysSafe(row: ResultRow): boolean {
    return onSafeList(rowFilePath(row), deps.prefs.get().safe_folders ?? []);
  }

  const removeFromAlwaysSafe = (rows: ResultRow[]) => deps.removeSafePaths(rows.map(rowFilePath));

  // Counts for the Process Records popup over the shown rows.
  function processCounts() {
    const { dualMono, trim, downsample } = shownCountsStore.get();
    return { dualMono, trim, downsample };
  }

  // Views -----------------------------------------------------------------------------------------
  function setFilter(id: string): void {
    currentFilterStore.set(id);
  }

  // Back to "Relevant" when the current filter is no longer offered.
  function checkFilter(entries: FilterEntry[] = filtersStore.get()): void {
    const current = currentFilterStore.get();
    if (!entries.some((entry) => entry.id === current && entry.id !== 'spacer')) currentFilterStore.set('Relevant');
  }

  // Many groups are sorted and laid out in pieces first (the page keeps drawing), then shown at
  // once from what those made; a later sort or other results meanwhile drop this one.
  let sortTicket = 0;
  const sortInPiecesFrom = 20000;
  async function sortBy(column: string, clock: { pause?: Pause; now?: () => number } = {}): Promise<void> {
    const direction = sortColumnStore.get() === column ? (sortDirectionStore.get() === 'asc' ? 'desc' : 'asc') : 'asc';
    const ticket = ++sortTicket;
    const results = resultsStore.get();
    const filter = currentFilterStore.get();
    if (results.length > sortInPiecesFrom && !filterReadsChecks(filter)) {
      const kept = lastFiltered && lastFiltered.results === results && lastFiltered.filter === filter ? lastFiltered : null;
      const unsorted = kept ? kept.unsorted : filterGroups(results, filter);
      const groups = await runInPieces(sortGroups.steps(unsorted, column, direction), clock.pause, clock.now);
      const counts = lastLayoutRows === unsorted && lastLayout ? lastLayout.counts : undefined;
      const layout = await runInPieces(layoutSteps(groups, counts), clock.pause, clock.now);
      if (ticket !== sortTicket || resultsStore.get() !== results || currentFilterStore.get() !== filter) return;
      lastFiltered = { groups, unsorted, results, filter, readsChecks: false, sort: column, direction };
      lastLayout = layout;
      lastLayoutRows = unsorted;
    }
    if (ticket !== sortTicket) return;
    batch(() => {
      sortColumnStore.set(column);
      sortDirectionStore.set(direction);
    });
  }

  // `index` is the row's place in the shown rows when the caller knows it.
  function selectRow(row: ResultRow, event: ModifierState, index = -1): void {
    if (row === placeholderRow || !enableSelectionsStore.get()) return;
    const rows = filteredItemsStore.get();
    const at = rows[index] === row ? index : rows.indexOf(row);
    if (at < 0) return;
    const step = listSelectionStep(selectedItemsStore.get(), { length: rows.length, at: (i) => rows[i].id }, at, anchor, event, {
      clickSelectsOne: clickSelectsOneStore.get(),
      hotkeyFor: hooks.hotkeyFor,
    });
    anchor = step.anchor;
    selectedItemsStore.set(step.selected);
  }

  function selectAllShown(): void {
    selectedItemsStore.set(IdSet.ofRows(filteredItemsStore.get(), (row) => row !== placeholderRow));
  }

  function invertSelection(): void {
    const selected = selectedItemsStore.get();
    selectedItemsStore.set(IdSet.ofRows(filteredItemsStore.get(), (row) => row !== placeholderRow && !selected.has(row.id)));
  }

  function setSelection(ids: IdSelection, newAnchor = anchor): void {
    anchor = newAnchor;
    selectedItemsStore.set(ids);
  }

  return {
    hooks,
    // results
    resultsStore,
    resultsSourceStore,
    checksVersion,
    searchFinishedStore,
    metadataLiveStore,
    rankedWithStore,
    keepOrderChangedStore,
    hasSimilarityStore,
    hasTrimStore,
    hasPeakStore,
    waveformRowStore,
    keeperFor,
    // Whether the kept rows are indexed (else `keeperInShownGroup` finds them for whole groups).
    keeperIndexReady: () => keeperIndex?.groups === resultsStore.get(),
    whyText: (row: ResultRow, keeper: KeeperEntry | undefined = keeperFor(row)) => whyTextFor(row, keeper, whyContext),
    groups: () => resultsStore.get(),
    manualCheckCount: () => manualChecks.size,
    setResults,
    setResultsInPieces,
    clearResults,
    replaceGroups,
    applyReranked,
    restoreManualChecks,
    forgetManualChecks: () => manualChecks.clear(),
    removeResultRows,
    applyConvertedToMono,
    applyDownsampled,
    applyTrimmed,
    // checks
    isChecked,
    toggleRowCheck,
    checkSelected,
    uncheckSelected,
    toggleSelected,
    setCheckedWhere,
    markRows,
    markAlwaysSafe,
    markSelectedAlwaysSafe,
    isRowAlwaysSafe,
    removeFromAlwaysSafe,
    processCounts,
    // views
    currentFilterStore,
    sortColumnStore,
    sortDirectionStore,
    filtersStore,
    filteredGroupsStore,
    filteredItemsStore,
    layoutStore,
    shownCountsStore,
    totalChecksStore,
    hasRelevantResults,
    setFilter,
    checkFilter,
    sortBy,
    // selection
    selectedItemsStore,
    enableSelectionsStore,
    clickSelectsOneStore,
    getAnchor: () => anchor,
    setSelection,
    selectRow,
    selectAllShown,
    invertSelection,
    clearSelection,
    pruneSelection,
    selectedRows,
    // table settings
    showWaveformStore,
    showPlayColumnStore,
    columnConfigStore,
    setColumnConfigs,
    updateColumnConfigs: (change: (columns: ColumnConfig[]) => ColumnConfig[]) => setColumnConfigs(change(columnConfigStore.get())),
    updateColumnWidth: (index: number, width: number) => setColumnConfigs(withColumnWidth(columnConfigStore.get(), index, width)),
    resetColumnConfigs: () => setColumnConfigs(defaultColumns.map((column) => ({ ...column }))),
    saveScrollPosition: (element: { scrollTop: number }) => (scrollPosition = element.scrollTop),
    restoreScrollPosition: (element: { scrollTop: number }, offset = scrollPosition, frame: (run: () => void) => void = requestAnimationFrame) => {
      if (offset <= 0) return;
      frame(() => {
        element.scrollTop = offset;
        if (Math.abs(element.scrollTop - offset) > 5) log(`Could not restore the results scroll position to ${offset}`);
      });
    },
  };
}

export type ResultsModel = ReturnType<typeof createResultsModel>;

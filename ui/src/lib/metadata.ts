// The Metadata search and Replace Metadata: the search (silent while typing, with a latest-request
// guard and one retry after reopening the source), searching as you type, the Replace Metadata
// popup's texts and the confirmed replacement of the checked rows. Pure over its dependencies;
// the footer fields and the popup only render these and call them.
import { failureText, isPageWorded } from './failures';
import type { MetadataFields, ResultRow } from './results/types';
import type { Readable, Writable } from './store';
import type { PermanentConfirmation } from './dialogs';
import { shownPaths } from './processing';
import type { RunOutcome } from './status';
import { isLockedError, openingOf, resultsRefusal, sameSource, sourceTexts, type OpeningRecord, type ResultsSource } from './resultsSource';

type Kind = 'info' | 'warning' | 'error';

export interface MetadataDeps {
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  prefs: Pick<Readable<unknown>, 'get'>;
  fields: Writable<MetadataFields>;
  isRemove: Pick<Writable<boolean>, 'set'>;
  results: {
    setResults: (reply: unknown, openSearchWindow: boolean, source: ResultsSource | null) => void;
    clearResults: () => void;
    metadataLiveStore: Pick<Writable<boolean>, 'set'>;
    // The opening the rows on screen came from.
    resultsSourceStore: Pick<Readable<ResultsSource | null>, 'get'>;
  };
  // The source record as it stands now.
  sourceRecord: () => OpeningRecord | null;
  // The rows the table shows now (the results filter applied).
  shownRows: () => readonly ResultRow[];
  ensureDatabaseOpen: () => Promise<void>;
  // Drops the notice of an earlier search (such as its drive being offline) from the top bar.
  clearSearchNotice?: () => void;
  message: (text: string, options?: { title?: string; kind?: Kind; buttons?: string[] }) => Promise<string>;
  confirm: (options: PermanentConfirmation) => Promise<boolean>;
  showStatus: (shown: boolean) => void;
  // The outcome line of the status area.
  setOutcome?: (outcome: RunOutcome) => void;
  later?: (run: () => void, ms: number) => unknown;
  cancelLater?: (handle: unknown) => void;
  log?: (message: string, error?: unknown) => void;
}

export const pathColumns = ['Filename', 'FilePath', 'Pathname'];
export const isPathColumn = (column: string) => pathColumns.includes(column);

export const metadataTexts = {
  searchTitle: 'Search Stopped',
  noneChecked: 'No records are checked.',
  replaceFailed: 'An error occurred while replacing metadata.',
  findFirst: 'Enter text to find in the Options bar.',
  cancel: 'Cancel',
};

// A cause the page can name (a column this database lacks, a stopped back end) stands alone:
// opening the database again would not help.
export function searchFailedText(error: unknown): string {
  const text = failureText(error);
  if (isPageWorded(text)) return text;
  return `The search couldn't run:\n\n${text}\n\nTry opening the database again.`;
}

export function noRecordsText(find: string): string {
  return `No records contain “${find}”.`;
}

const thousands = (n: number) => n.toLocaleString('en-US');
const records = (n: number) => `${thousands(n)} ${n === 1 ? 'record' : 'records'}`;

// "Replace “a” with “b”", or "Remove “a”" without a replacement.
export function replacementAction(fields: Pick<MetadataFields, 'find' | 'replace'>): string {
  return fields.replace ? `Replace “${fields.find}” with “${fields.replace}”` : `Remove “${fields.find}”`;
}

export function replaceSummary(fields: MetadataFields): string {
  return `${replacementAction(fields)} in ${fields.column}`;
}

export function replaceNotes(fields: MetadataFields, checked: number): string[] {
  const notes = [
    `Changes the ${records(checked)} checked, ${fields.case_sensitive ? 'matching case' : 'in any case'}. Uncheck any to leave them as they are.`,
  ];
  if (fields.column === 'Filename') notes.push('Only file names change (FilePath follows); folders are left alone.');
  if (fields.column === 'Pathname') notes.push('Only folder names change (FilePath follows).');
  if (fields.column === 'FilePath') notes.push('The whole path changes; Filename and Pathname follow.');
  if (isPathColumn(fields.column)) notes.push('Only the database changes: no files on disk are renamed or moved.');
  notes.push("This edits the open database directly and can't be undone.");
  return notes;
}

// The "Mark changed records dirty" toggle: it shows the stored choice for the path columns only.
export function dirtyToggle(fields: MetadataFields): { enabled: boolean; checked: boolean; title: string } {
  if (isPathColumn(fields.column))
    return { enabled: true, checked: fields.mark_dirty, title: 'Mark changed records dirty so Soundminer embeds the new metadata' };
  return { enabled: false, checked: false, title: 'Only filename and path changes are marked dirty' };
}

export function replaceGoLabel(fields: MetadataFields, checked: number): string {
  return `${fields.replace ? 'Replace' : 'Remove'} in ${records(checked)}`;
}

export function replaceGoDisabled(fields: MetadataFields, checked: number): boolean {
  return !fields.find || checked === 0;
}

export function replaceConfirmation(fields: MetadataFields, checked: number): PermanentConfirmation {
  const removing = !fields.replace;
  return {
    title: removing ? 'Remove Text?' : 'Replace Metadata?',
    okLabel: removing ? 'Remove Permanently' : 'Replace Permanently',
    permanent: [[`${records(checked)} will be changed permanently.`, "There's no undo and no safety copy for metadata changes."]],
    details: [`${replacementAction(fields)} in ${fields.column} in ${records(checked)}.`],
  };
}

// The ids of the rows that would change: the shown rows not marked Keep.
export function checkedIds(rows: readonly ResultRow[]): number[] {
  const ids: number[] = [];
  for (const row of rows) if (!row.algorithm.includes('Keep') && typeof row.id === 'number') ids.push(row.id);
  return ids;
}

export function createMetadata(deps: MetadataDeps) {
  const log = deps.log ?? ((message: string, error?: unknown) => console.warn(message, error));
  const later = deps.later ?? ((run, ms) => setTimeout(run, ms));
  const cancelLater = deps.cancelLater ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  let latest = 0;
  let timer: unknown = null;

  // With `throwErrors` (the assistant's search) a failure is thrown instead of shown. The mode
  // turns to metadata only with the rows of a search that answered: a failure leaves the rows
  // and the mode that were on screen.
  async function runMetadataSearch(silent: boolean, options: { throwErrors?: boolean } = {}): Promise<void> {
    const request = ++latest;
    const fields = deps.fields.get();
    const args = { find: fields.find, column: fields.column, caseSensitive: fields.case_sensitive, pref: deps.prefs.get() };
    let searched = openingOf(deps.sourceRecord());
    let reply: unknown;
    try {
      reply = await deps.invoke<unknown>('find_metadata', args);
    } catch (error) {
      if (options.throwErrors) throw error;
      if (!silent) {
        const text = isLockedError(error) ? sourceTexts.locked : searchFailedText(error);
        await deps.message(text, { title: metadataTexts.searchTitle, kind: 'error' });
        return;
      }
      try {
        await deps.ensureDatabaseOpen();
        searched = openingOf(deps.sourceRecord());
        reply = await deps.invoke<unknown>('find_metadata', args);
      } catch (again) {
        log('Metadata search failed:', again);
        return;
      }
    }
    if (request !== latest) return;
    // Rows of a source replaced meanwhile are not the open source's records.
    if (!sameSource(searched, openingOf(deps.sourceRecord()))) {
      if (options.throwErrors) throw new Error(sourceTexts.otherSource);
      return;
    }
    deps.isRemove.set(false);
    deps.clearSearchNotice?.();
    deps.results.setResults(reply, !silent, searched);
    deps.results.metadataLiveStore.set(silent);
  }

  // Only the newest timer fires: a burst of typing gives one search after the last key.
  function searchAsYouType(delay = 350): void {
    if (timer !== null) cancelLater(timer);
    timer = later(() => {
      timer = null;
      if (deps.fields.get().find) void runMetadataSearch(true);
    }, delay);
  }

  async function replaceMetadata(): Promise<void> {
    const fields = deps.fields.get();
    if (!fields.find) return;
    const rows = deps.shownRows();
    const ids = checkedIds(rows);
    if (ids.length === 0) {
      await deps.message(metadataTexts.noneChecked, { title: 'Replace Metadata', kind: 'info' });
      return;
    }
    const refusal = () => resultsRefusal(deps.results.resultsSourceStore.get(), deps.sourceRecord());
    const before = refusal();
    if (before) {
      await deps.message(before, { title: 'Replace Metadata', kind: 'warning' });
      return;
    }
    if (!(await deps.confirm(replaceConfirmation(fields, ids.length)))) return;
    // An open that started while the question was up: the rows are no longer the open source's.
    const after = refusal();
    if (after) {
      await deps.message(after, { title: 'Replace Metadata', kind: 'warning' });
      return;
    }
    deps.showStatus(true);
    try {
      // Not reopened first: a new opening is not the one these rows came from.
      const { find, replace, column, case_sensitive, mark_dirty } = fields;
      const source = deps.results.resultsSourceStore.get();
      const checked = new Set(ids);
      const shown = shownPaths(rows.filter((row) => checked.has(row.id)), false);
      await deps.invoke('replace_metadata', { data: { find, replace, column, case_sensitive, mark_dirty, ids }, source, shown });
      log(`Replaced “${find}” in ${column} in ${ids.length} records`);
      deps.setOutcome?.({ title: 'Replace Metadata', line: `${replacementAction(fields)} in ${column}: ${records(ids.length)} changed`, kept: [] });
      deps.fields.set({ ...deps.fields.get(), find: '', replace: '' });
      deps.results.clearResults();
    } catch (error) {
      log('Replace Metadata failed:', error);
      const text = String(error);
      const said = text === sourceTexts.otherSource || isLockedError(error) ? text : metadataTexts.replaceFailed;
      await deps.message(said, { title: 'Replace Metadata', kind: 'error' });
    } finally {
      deps.showStatus(false);
    }
  }

  return { runMetadataSearch, searchAsYouType, replaceMetadata };
}

export type MetadataApi = ReturnType<typeof createMetadata>;

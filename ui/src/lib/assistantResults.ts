// The assistant's view of the results on screen: the results summary, the row filter of
// get_results and set_checked, and those two requests. Rows are read through the results model;
// checks go through its setCheckedWhere, so they count as hand checks like the user's own.
import { booleanArgument, expected, recidsArgument, required, textArgument } from './assistantArguments';
import { isChecked } from './results/checks';
import type { ResultGroup, ResultRow } from './results/types';
import { backendCodes, pageCodes } from './results/types';
import { filterEntries, reasonLabels } from './results/views';
import { driveOfPath } from './search';

export interface AssistantResultsView {
  groups(): readonly ResultGroup[];
  selected(): ReadonlySet<number>;
  searchType(): string;
  keepOrderChanged(): boolean;
  whyText(row: ResultRow): string;
  // Gives every row that passes the test the checked state; returns how many changed.
  setCheckedWhere(test: (row: ResultRow) => boolean, checked: boolean): number;
}

export type Payload = Record<string, unknown>;

export const noResultsNote = 'No results on screen: run a search in Velmara first.';
export const notMarkedNote =
  'Only rows in a duplicate group or with a reason can be marked, and each group keeps at least one copy. If the user really wants one of these marked, they can tick it in Velmara.';

// A request's payload as an object (anything else reads as no keys).
export function payloadObject(payload: unknown): Payload {
  return payload && typeof payload === 'object' && !Array.isArray(payload) ? (payload as Payload) : {};
}

// The folder and the file name, unless the folder already ends with the file name.
export function assistantRowPath(row: Pick<ResultRow, 'path' | 'filename'>): string {
  const folder = String(row.path ?? '');
  const name = String(row.filename ?? '');
  if (name !== '' && folder.endsWith(name)) return folder;
  if (folder === '') return name;
  return folder.endsWith('/') || folder.endsWith('\\') ? folder + name : `${folder}/${name}`;
}

export function hasRows(groups: readonly ResultGroup[]): boolean {
  return groups.some((group) => group.length > 0);
}

export function countChecked(groups: readonly ResultGroup[]): number {
  let marked = 0;
  for (const group of groups) for (const row of group) if (isChecked(row)) marked++;
  return marked;
}

export function resultsSummary(view: AssistantResultsView): Payload {
  const groups = view.groups();
  let records = 0;
  let multi = 0;
  let marked = 0;
  const drives = new Map<string, number>();
  for (const group of groups) {
    records += group.length;
    if (group.length > 1) multi++;
    for (const row of group) {
      if (!isChecked(row)) continue;
      marked++;
      const drive = driveOfPath(assistantRowPath(row));
      drives.set(drive, (drives.get(drive) ?? 0) + 1);
    }
  }
  if (records === 0) return { results: false, note: noResultsNote };
  const byReason = filterEntries(groups)
    .filter((entry) => entry.kind === 'reason' && (entry.count ?? 0) > 0)
    .map((entry) => ({ reason: entry.name, count: entry.count }));
  const byDrive = [...drives.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, 10)
    .map(([drive, count]) => ({ drive, count }));
  return {
    results: true,
    search_type: view.searchType(),
    records,
    groups: multi,
    marked_for_processing: marked,
    selected: view.selected().size,
    by_reason: byReason,
    marked_by_drive: byDrive,
    keep_order_changed_since_search: view.keepOrderChanged(),
  };
}

const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

// The codes a reason text names: a code or a filter menu name, in any letter case.
function codesNamed(reason: string): Set<string> {
  const wanted = reason.toLowerCase();
  const codes = new Set<string>();
  for (const code of [...backendCodes, ...pageCodes]) if (code.toLowerCase() === wanted) codes.add(code);
  for (const [code, name] of reasonLabels) if (name.toLowerCase() === wanted) codes.add(code);
  return codes;
}

// The keys that choose rows; set_checked needs at least one.
export function choosesRows(payload: Payload): boolean {
  return Array.isArray(payload.recids) || text(payload.reason) !== undefined || text(payload.drive) !== undefined || text(payload.path_contains) !== undefined || payload.selected === true;
}

export function rowFilter(payload: Payload, view: AssistantResultsView): (row: ResultRow) => boolean {
  const tests: ((row: ResultRow) => boolean)[] = [];
  if (payload.selected === true) {
    const selected = view.selected();
    tests.push((row) => selected.has(row.id));
  }
  if (Array.isArray(payload.recids)) {
    const ids = new Set(payload.recids.map(Number));
    tests.push((row) => ids.has(Number(row.id)));
  }
  const reason = text(payload.reason);
  if (reason !== undefined) {
    const codes = codesNamed(reason);
    tests.push((row) => row.algorithm.some((code) => codes.has(code)));
  }
  if (typeof payload.marked === 'boolean') {
    const marked = payload.marked;
    tests.push((row) => isChecked(row) === marked);
  }
  // The drive and the path tests read one path per row.
  const drive = text(payload.drive)?.toLowerCase();
  const contains = text(payload.path_contains)?.toLowerCase();
  if (drive !== undefined || contains !== undefined) {
    tests.push((row) => {
      const path = assistantRowPath(row);
      const lower = path.toLowerCase();
      if (contains !== undefined && !lower.includes(contains)) return false;
      return drive === undefined || lower.startsWith(drive) || driveOfPath(path).toLowerCase() === drive;
    });
  }
  return (row) => tests.every((test) => test(row));
}

// A count given by the assistant: a whole number of at least 0, else none.
function wholeNumber(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 ? value : undefined;
}

export function getResults(payload: Payload, view: AssistantResultsView): Payload {
  const limit = Math.min(wholeNumber(payload.limit) || 20, 100);
  const offset = wholeNumber(payload.offset) ?? 0;
  const test = rowFilter(payload, view);
  const matching: ResultRow[] = [];
  for (const group of view.groups()) for (const row of group) if (test(row)) matching.push(row);
  const records = matching.slice(offset, offset + limit).map((row) => {
    const record: Payload = { recid: row.id, path: assistantRowPath(row), marked: isChecked(row), why: view.whyText(row) };
    if (row.value !== undefined) record.value = row.value;
    return record;
  });
  return { total: matching.length, records, more: offset + limit < matching.length };
}

const onlyKeep = (row: ResultRow) => row.algorithm.length === 1 && row.algorithm[0] === 'Keep';

// set_checked changes checks: its keys are read strictly, and `checked` must be given.
export function setChecked(payload: Payload, view: AssistantResultsView): Payload {
  const checked = required(booleanArgument(payload, 'checked'), 'checked', expected.boolean);
  booleanArgument(payload, 'selected');
  recidsArgument(payload, 'recids');
  for (const key of ['reason', 'drive', 'path_contains']) textArgument(payload, key);
  const groups = view.groups();
  if (!hasRows(groups)) throw new Error('No results on screen');
  if (!choosesRows(payload)) throw new Error('Say which rows: recids, reason, drive, path_contains or selected');
  const test = rowFilter({ ...payload, marked: undefined }, view);
  if (!checked) {
    const changed = view.setCheckedWhere(test, false);
    return { changed, marked_for_processing: countChecked(groups) };
  }
  const marking = new Set<ResultRow>();
  let notDuplicates = 0;
  let lastCopies = 0;
  for (const group of groups) {
    const candidates = group.filter((row) => test(row) && !isChecked(row));
    if (candidates.length === 0) continue;
    if (group.length === 1 && onlyKeep(group[0])) {
      notDuplicates += candidates.length;
      continue;
    }
    const others = candidates.filter((row) => !row.algorithm.includes('DualMono'));
    for (const row of candidates) marking.add(row);
    if (group.length > 1 && others.length > 0) {
      const leftUnchecked = group.filter((row) => !marking.has(row) && !isChecked(row));
      if (!leftUnchecked.some((row) => !row.algorithm.includes('DualMono'))) {
        marking.delete(others[0]);
        lastCopies++;
      }
    }
  }
  const changed = marking.size === 0 ? 0 : view.setCheckedWhere((row) => marking.has(row), true);
  const answer: Payload = { changed, marked_for_processing: countChecked(groups) };
  if (notDuplicates > 0 || lastCopies > 0) {
    const notMarked: Payload = {};
    if (notDuplicates > 0) notMarked.not_duplicates = notDuplicates;
    if (lastCopies > 0) notMarked.last_copy_kept_in_groups = lastCopies;
    answer.not_marked = notMarked;
    answer.note = notMarkedNote;
  }
  return answer;
}


// What the results table shows: the filter menu with its counts, the filtered groups, the group
// sort orders (rows inside a group keep the back end's order) and each row's likeness to the
// kept copy of its group. Pure functions over the groups.
import { runToEnd } from '../replyParser';
import { codesChecked } from './checks';
import { collator, compareKeyed, digitsLeadTogether, isKeyed, keyedOrder, tableIsExact } from './collation';
import type { ResultGroup, ResultRow } from './types';

export const reasonLabels: [string, string][] = [
  ['Basic', 'Duplicates'],
  ['SimilarFilename', 'Duplicate Suffixes'],
  ['Tags', 'AudioSuite Tags'],
  ['FileTags', 'Name contains'],
  ['InvalidPath', 'Missing files'],
  ['OfflineCopy', 'Duplicates on unconnected drives'],
  ['OfflineFile', 'Files on unconnected drives'],
  ['Duration', 'Too short'],
  ['LongDuration', 'Too long'],
  ['Silent', 'Silent'],
  ['TrimSilence', 'Trim'],
  ['Downsample', 'Downsample'],
  ['Waveforms', 'Same audio'],
  ['SimilarAudio', 'Similar audio'],
  ['Subset', 'Clips in longer files'],
  ['DualMono', 'Dual mono'],
  ['Compare', 'Compare'],
  ['Replace', 'Metadata matches'],
];

export const reasonLabel = new Map(reasonLabels);

export interface FilterEntry {
  id: string;
  name: string;
  enabled: boolean;
  kind?: 'view' | 'reason';
  count?: number;
}

export const spacerName = '─'.repeat(10);

export const placeholderRow: ResultRow = {
  id: 0,
  filename: 'Filter',
  path: 'has',
  description: 'no results',
  algorithm: ['Keep'],
  duration: '',
  samplerate: '',
  bitdepth: '',
  channels: '',
};

// A group of one row whose only code is Keep says nothing.
export function isRelevantGroup(group: ResultGroup): boolean {
  return !(group.length === 1 && group[0].algorithm.length === 1 && group[0].algorithm[0] === 'Keep');
}

export interface ResultsScan {
  relevant: number;
  all: number;
  keep: number;
  byCode: Map<string, number>;
  similarity: boolean;
  trim: boolean;
  peak: boolean;
}

// How one row's codes count in a scan: Keep, and each labelled reason.
// `rows`: how many rows carry them, negative for rows that no longer do.
function scanCodes(scan: ResultsScan, codes: readonly string[], rows: number): void {
  for (const code of codes) {
    if (code === 'Keep') scan.keep += rows;
    else if (reasonLabel.has(code)) {
      const count = (scan.byCode.get(code) ?? 0) + rows;
      if (count > 0) scan.byCode.set(code, count);
      else scan.byCode.delete(code);
    }
  }
}

const onlyKeep = (codes: readonly string[]) => codes.length === 1 && codes[0] === 'Keep';

// One pass over the rows: the view counts, the rows per labelled reason, and which of the
// likeness, trim and peak columns the results need.
export function scanGroups(groups: readonly ResultGroup[]): ResultsScan {
  return runToEnd(scanSteps(groups));
}

// The groups a pass over the results handles between its yields.
export const groupsPerStep = 4096;

// scanGroups, yielding between steps of groups.
export function* scanSteps(groups: readonly ResultGroup[]): Generator<void, ResultsScan> {
  const scan: ResultsScan = { relevant: 0, all: 0, keep: 0, byCode: new Map(), similarity: false, trim: false, peak: false };
  for (let g = 0; g < groups.length; g++) {
    if (g % groupsPerStep === groupsPerStep - 1) yield;
    const group = groups[g];
    if (isRelevantGroup(group)) scan.relevant += group.length;
    scan.all += group.length;
    for (const row of group) {
      if (row.matches !== undefined) scan.similarity = true;
      if (row.trim !== undefined) scan.trim = true;
      scanCodes(scan, row.algorithm, 1);
    }
  }
  scan.peak = scan.byCode.has('Silent');
  return scan;
}

// The scan after `rows` rows' codes changed from `before` to `after` (a check): `alone` tells
// whether the rows are groups of their own, whose relevance then follows their codes.
export function rescanRows(scan: ResultsScan, before: readonly string[], after: readonly string[], alone: boolean, rows: number): void {
  scanCodes(scan, before, -rows);
  scanCodes(scan, after, rows);
  if (alone) scan.relevant += rows * ((onlyKeep(before) ? 1 : 0) - (onlyKeep(after) ? 1 : 0));
  scan.peak = scan.byCode.has('Silent');
}

export function filterEntries(groups: readonly ResultGroup[], scan: ResultsScan = scanGroups(groups)): FilterEntry[] {
  const view = (id: string, count: number): FilterEntry => ({ id, name: id, enabled: true, kind: 'view', count });
  const entries = [view('Relevant', scan.relevant), view('All', scan.all), view('Keep', scan.keep), view('Remove', scan.all - scan.keep)];
  const reasons = reasonLabels
    .filter(([code]) => scan.byCode.has(code))
    .map(([code, name]): FilterEntry => ({ id: code, name, enabled: true, count: scan.byCode.get(code)!, kind: 'reason' }));
  if (reasons.length > 0) entries.push({ id: 'spacer', name: spacerName, enabled: true });
  return [...entries, ...reasons];
}

export function filterGroup(group: ResultGroup, filter: string): ResultGroup {
  if (filter === 'All') return group;
  if (filter === 'Keep') return group.filter((row) => row.algorithm.includes('Keep'));
  if (filter === 'Remove') return group.filter((row) => !row.algorithm.includes('Keep'));
  return group.filter((row) => carriesReason(row.algorithm, filter));
}

function carriesReason(codes: readonly string[], filter: string): boolean {
  const wanted = filter.toLowerCase();
  return codes.some((code) => code === filter || code.toLowerCase() === wanted);
}

export function filterGroups(groups: readonly ResultGroup[], filter: string): ResultGroup[] {
  if (filter === 'Relevant') return groups.filter(isRelevantGroup);
  const out: ResultGroup[] = [];
  for (const group of groups) {
    const kept = filterGroup(group, filter);
    if (kept.length > 0) out.push(kept);
  }
  return out;
}

// Counts over the shown rows: rows without Keep (marked for processing), and the checked rows
// carrying DualMono, TrimSilence and Downsample (the Process Records popup's jobs).
export interface ShownCounts {
  shown: number;
  marked: number;
  dualMono: number;
  trim: number;
  downsample: number;
}

// One look at each code: the layout counts every shown row. `rows`: how many rows carry the
// codes, negative for rows that no longer do.
export function countCodes(counts: ShownCounts, codes: readonly string[], rows: number): void {
  let keep = false;
  let dualMono = false;
  let trim = false;
  let downsample = false;
  let optedOut = false;
  for (let i = 0; i < codes.length; i++) {
    const code = codes[i];
    if (code === 'Keep') keep = true;
    else if (code === 'DualMono') dualMono = true;
    else if (code === 'TrimSilence') trim = true;
    else if (code === 'Downsample') downsample = true;
    else if (code === 'NoConvert' || code === 'NoTrim' || code === 'NoDownsample') optedOut = true;
  }
  if (!keep) counts.marked += rows;
  if (!dualMono && !trim && !downsample) return;
  if (optedOut && !codesChecked(codes)) return;
  if (dualMono) counts.dualMono += rows;
  if (trim) counts.trim += rows;
  if (downsample) counts.downsample += rows;
}

// What the table draws of the shown groups: the rows flattened; per row its place in its group
// (bit 1: first, bit 2: last, bit 4: an odd-numbered group, for the banding); `edges[i]`, the
// first and last marks on the rows before row i (each adds a border to the row's height); and
// the counts of the shown rows. No rows give the placeholder row alone.
export interface ResultsLayout {
  groups: readonly ResultGroup[];
  rows: ResultRow[];
  positions: Uint8Array;
  edges: Uint32Array;
  counts: ShownCounts;
}

// `counted`: the counts of the same rows in another order (a new sort), which the layout then
// takes instead of counting.
export function layoutGroups(groups: readonly ResultGroup[], counted?: ShownCounts): ResultsLayout {
  return runToEnd(layoutSteps(groups, counted));
}

// layoutGroups, yielding between steps of groups.
export function* layoutSteps(groups: readonly ResultGroup[], counted?: ShownCounts): Generator<void, ResultsLayout> {
  const counts: ShownCounts = counted ? { ...counted } : { shown: 0, marked: 0, dualMono: 0, trim: 0, downsample: 0 };
  let count = 0;
  for (const group of groups) count += group.length;
  if (count === 0) return { groups, rows: [placeholderRow], positions: Uint8Array.of(3), edges: Uint32Array.of(0, 2), counts };
  const rows = new Array<ResultRow>(count);
  const positions = new Uint8Array(count);
  const edges = new Uint32Array(count + 1);
  let i = 0;
  let band = 0;
  let marks = 0;
  for (let g = 0; g < groups.length; g++) {
    if (g % groupsPerStep === groupsPerStep - 1) yield;
    const group = groups[g];
    const end = group.length - 1;
    for (let j = 0; j <= end; j++, i++) {
      const row = group[j];
      rows[i] = row;
      const position = (j === 0 ? 1 : 0) | (j === end ? 2 : 0);
      positions[i] = position | band;
      edges[i] = marks;
      marks += (position & 1) + (position >> 1);
      if (!counted) countCodes(counts, row.algorithm, 1);
    }
    band ^= 4;
  }
  edges[count] = marks;
  counts.shown = count;
  return { groups, rows, positions, edges, counts };
}

// Filters whose rows depend on the checks (a check adds or removes Keep or an opt-out code).
export function filterReadsChecks(filter: string): boolean {
  return filter === 'Remove' || ['keep', 'noconvert', 'notrim', 'nodownsample'].includes(filter.toLowerCase());
}

// Whether a filter that does not read the checks shows a row with these codes; `alone`: the row
// is a group of its own.
export function filterShowsRow(filter: string, codes: readonly string[], alone: boolean): boolean {
  if (filter === 'All') return true;
  if (filter === 'Relevant') return !alone || !onlyKeep(codes);
  return carriesReason(codes, filter);
}

export interface Likeness {
  percent: number;
  direct: boolean;
}

// Each row's likeness to the group's first row carrying Keep, directly or through a copy both
// were compared with.
export function similarityToKeeper(group: ResultGroup): Map<number, Likeness> {
  const out = new Map<number, Likeness>();
  const keeper = group.find((row) => row.algorithm.includes('Keep'));
  if (!keeper?.matches) return out;
  const keeperMatches = keeper.matches;
  for (const row of group) {
    if (row === keeper || !row.matches) continue;
    const direct = row.matches[String(keeper.id)];
    if (typeof direct === 'number') {
      out.set(row.id, { percent: direct, direct: true });
      continue;
    }
    let best = -Infinity;
    for (const [other, percent] of Object.entries(row.matches)) {
      const viaKeeper = keeperMatches[other];
      if (typeof viaKeeper === 'number') best = Math.max(best, Math.min(percent, viaKeeper));
    }
    if (best > -Infinity) out.set(row.id, { percent: best, direct: false });
  }
  return out;
}

export function trimTotal(row: ResultRow): number {
  const [head = 0, tail = 0, gaps = 0] = row.trim ?? [];
  return head + tail + gaps;
}

// Seconds of "h:m:s.fff", "m:s.fff" or "s"; NaN when a part is not a number.
export function durationSeconds(text: string): number {
  const parts = text.trim().split(':');
  let total = 0;
  for (const part of parts) {
    if (part.trim() === '') return NaN;
    total = total * 60 + Number(part);
  }
  return total;
}

const leadingNumber = /^\s*[-+]?(\d+(\.\d*)?|\.\d+)/;

function sortText(value: unknown): string {
  if (value === undefined || value === null || value === 0 || value === '0') return '';
  return String(value);
}

// Text order of two column values: leading numbers by value, durations by seconds, else the
// locale's order.
export function compareColumnValues(a: string, b: string, column: string): number {
  if (column === 'duration') {
    const x = durationSeconds(a);
    const y = durationSeconds(b);
    if (!Number.isNaN(x) && !Number.isNaN(y)) return x - y;
  }
  const x = leadingNumber.exec(a);
  const y = leadingNumber.exec(b);
  if (x && y) {
    const difference = Number(x[0]) - Number(y[0]);
    if (difference !== 0) return difference;
  }
  return collator.compare(a, b);
}

// A column's values with what their comparison needs worked out once, in parallel arrays; no
// array of leading numbers when no text has one, nor of seconds outside the duration column.
interface SortValues {
  texts: string[];
  numbers: Float64Array | null;
  seconds: Float64Array | null;
  // 1 for a printable-ASCII text, which the collation table orders.
  keyed: Uint8Array;
  allKeyed: boolean;
}

// Whether a text may start with a number: the pattern runs only on these.
function mayLeadWithNumber(text: string): boolean {
  const code = text.charCodeAt(0);
  if (code > 32 && code < 127) return (code >= 48 && code <= 57) || code === 43 || code === 45 || code === 46;
  return text.length > 0;
}

function sortValues(texts: string[], column: string): SortValues {
  const count = texts.length;
  let numbers: Float64Array | null = null;
  const keyed = new Uint8Array(count);
  let allKeyed = true;
  for (let i = 0; i < count; i++) {
    const text = texts[i];
    if (isKeyed(text)) keyed[i] = 1;
    else allKeyed = false;
    const match = mayLeadWithNumber(text) ? leadingNumber.exec(text) : null;
    if (!match) continue;
    numbers ??= new Float64Array(count).fill(NaN);
    numbers[i] = Number(match[0]);
  }
  const seconds = column === 'duration' ? Float64Array.from(texts, durationSeconds) : null;
  return { texts, numbers, seconds, keyed, allKeyed };
}

// compareColumnValues over prepared values i and j.
function comparePrepared(values: SortValues, i: number, j: number): number {
  const { texts, numbers, seconds, keyed } = values;
  if (seconds) {
    const sa = seconds[i];
    const sb = seconds[j];
    if (sa === sa && sb === sb) return sa - sb;
  }
  if (numbers) {
    const na = numbers[i];
    const nb = numbers[j];
    if (na === na && nb === nb && na !== nb) return na - nb;
  }
  if (keyed[i] && keyed[j]) return compareKeyed(texts[i], texts[j]);
  return collator.compare(texts[i], texts[j]);
}

// The ascending order comparePrepared gives, ties in index order, made without comparing pairs
// when that order is the collation table's alone: every text is printable ASCII, no seconds
// count, and only texts that start with a digit have a leading number. Those lie together in the
// table's order, where they are ordered by their numbers first; null otherwise.
function keyedTextOrder(values: SortValues): Uint32Array | null {
  const { texts, numbers, seconds, allKeyed } = values;
  if (seconds || !allKeyed) return null;
  let first = -1;
  let last = -1;
  if (numbers) {
    if (!digitsLeadTogether) return null;
    for (let i = 0; i < texts.length; i++) {
      if (numbers[i] !== numbers[i]) continue;
      const code = texts[i].charCodeAt(0);
      if (code < 48 || code > 57) return null;
    }
  }
  const indices = keyedOrder(texts);
  if (!numbers) return indices;
  for (let at = 0; at < indices.length; at++) {
    if (numbers[indices[at]] !== numbers[indices[at]]) continue;
    if (first < 0) first = at;
    last = at;
  }
  const led = Array.from(indices.subarray(first, last + 1)).sort((i, j) => (numbers[i] < numbers[j] ? -1 : numbers[i] > numbers[j] ? 1 : 0));
  indices.set(led, first);
  return indices;
}

type Direction = 'asc' | 'desc';

// Scores where a negative score (no value) stays last whatever the direction.
function scoreOrder(x: number, y: number, direction: Direction): number {
  if (x >= 0 && y >= 0) return direction === 'asc' ? x - y : y - x;
  return y - x;
}

function groupScore(group: ResultGroup, key: string): number {
  if (key === 'trim') {
    let best = -1;
    for (const row of group) if (row.trim) best = Math.max(best, trimTotal(row));
    return best;
  }
  if (key === 'similarity') {
    let lowest = Infinity;
    for (const { percent } of similarityToKeeper(group).values()) lowest = Math.min(lowest, percent);
    return lowest === Infinity ? -1 : lowest;
  }
  let highest = -Infinity;
  for (const row of group)
    if (row.algorithm.includes('Silent')) highest = Math.max(highest, typeof row.peak_db === 'number' ? row.peak_db : -1000);
  return highest;
}

const textColumns = new Set(['filename', 'path', 'description', 'duration', 'channels', 'bitdepth', 'samplerate']);

// The groups in a new array, stably ordered by the key; the groups themselves are not copied.
export function sortGroups(groups: readonly ResultGroup[], key: string, direction: Direction): ResultGroup[] {
  return groupSorter()(groups, key, direction);
}

// A text sort's order: the group indices, and 1 at each place that starts a run of groups
// whose values compare equal.
interface TextOrder {
  groups: readonly ResultGroup[];
  key: string;
  direction: Direction;
  indices: ArrayLike<number>;
  runStarts: Uint8Array;
}

// Whether each pair of neighbours in an order is in order.
function agrees(indices: ArrayLike<number>, ordered: (i: number, j: number) => boolean): boolean {
  for (let k = 1; k < indices.length; k++) if (!ordered(indices[k - 1], indices[k])) return false;
  return true;
}

// The groups at the places an order gives.
function inOrder(groups: readonly ResultGroup[], indices: ArrayLike<number>): ResultGroup[] {
  const out = new Array<ResultGroup>(indices.length);
  for (let k = 0; k < indices.length; k++) out[k] = groups[indices[k]];
  return out;
}

function runStartsOf(indices: ArrayLike<number>, same: (i: number, j: number) => boolean): Uint8Array {
  const starts = new Uint8Array(indices.length);
  for (let k = 0; k < indices.length; k++) starts[k] = k === 0 || !same(indices[k - 1], indices[k]) ? 1 : 0;
  return starts;
}

// The other direction of a stable order: its runs in reverse order, each run keeping its order.
function reversedOrder(order: TextOrder, direction: Direction): TextOrder {
  const { indices, runStarts } = order;
  const out = new Uint32Array(indices.length);
  const starts = new Uint8Array(indices.length);
  let at = 0;
  for (let end = indices.length; end > 0; ) {
    let start = end - 1;
    while (start > 0 && !runStarts[start]) start--;
    starts[at] = 1;
    for (let k = start; k < end; k++) out[at++] = indices[k];
    end = start;
  }
  return { ...order, direction, indices: out, runStarts: starts };
}

// The indices 0..count-1 stably ordered by `compare`: runs of `runLength` sorted whole, then
// merged pass by pass, yielding after each run and each `mergeStep` indices merged, so that a
// million of them never hold the page for long (a run's comparisons may be the collator's).
const runLength = 4096;
const mergeStep = 16384;

export function* mergeSortSteps(count: number, compare: (i: number, j: number) => number): Generator<void, Uint32Array> {
  let from = new Uint32Array(count);
  for (let i = 0; i < count; i++) from[i] = i;
  for (let begin = 0; begin < count; begin += runLength) {
    from.subarray(begin, Math.min(count, begin + runLength)).sort(compare);
    yield;
  }
  let into = new Uint32Array(count);
  for (let width = runLength; width < count; width *= 2) {
    let merged = 0;
    for (let begin = 0; begin < count; begin += 2 * width) {
      const middle = Math.min(count, begin + width);
      const end = Math.min(count, begin + 2 * width);
      let i = begin;
      let j = middle;
      let k = begin;
      while (i < middle && j < end) {
        into[k++] = compare(from[j], from[i]) < 0 ? from[j++] : from[i++];
        if (++merged % mergeStep === 0) yield;
      }
      while (i < middle) into[k++] = from[i++];
      while (j < end) into[k++] = from[j++];
    }
    [from, into] = [into, from];
  }
  return from;
}

function scoreCompare(groups: readonly ResultGroup[], key: string, direction: Direction): (i: number, j: number) => number {
  const scores = groups.map((group) => groupScore(group, key));
  if (key !== 'peak') return (i, j) => scoreOrder(scores[i], scores[j], direction);
  return (i, j) => {
    const x = scores[i];
    const y = scores[j];
    if (x === -Infinity || y === -Infinity) return x === y ? 0 : x === -Infinity ? 1 : -1;
    return direction === 'asc' ? x - y : y - x;
  };
}

// How a text column compares its groups, and whether it is one.
function textCompare(groups: readonly ResultGroup[], key: string) {
  const texts = groups.map((group) => sortText(group[0]?.[key]));
  const values = sortValues(texts, key);
  return {
    texts,
    values,
    // The order that holds: the prepared values' where the collation table is known to agree
    // with the collator, else the collator's own.
    compare: tableIsExact ? (i: number, j: number) => comparePrepared(values, i, j) : (i: number, j: number) => compareColumnValues(texts[i], texts[j], key),
  };
}

const scoreKeys = new Set(['trim', 'similarity', 'peak']);

// A group order, kept: a text order for its runs (the other direction reverses them), a score
// order as it is.
interface KeptOrder extends TextOrder {
  text: boolean;
}

export interface GroupSorter {
  (groups: readonly ResultGroup[], key: string, direction: Direction): ResultGroup[];
  // The same order made in pieces (see runInPieces); kept, so that the call above then only
  // places the groups.
  steps(groups: readonly ResultGroup[], key: string, direction: Direction): Generator<void, ResultGroup[]>;
}

// sortGroups that keeps its last order: the same groups sorted by the same column again are
// placed from it, the other way by its runs reversed, without comparing the values again.
export function groupSorter(): GroupSorter {
  let last: KeptOrder | null = null;
  const keptFor = (groups: readonly ResultGroup[], key: string, direction: Direction): ArrayLike<number> | null => {
    if (!last || last.groups !== groups || last.key !== key) return null;
    if (last.direction === direction) return last.indices;
    if (!last.text) return null;
    last = { ...reversedOrder(last, direction), text: true };
    return last.indices;
  };
  const sorter = ((groups, key, direction) => {
    if (!key || (!scoreKeys.has(key) && !textColumns.has(key))) return [...groups];
    const kept = keptFor(groups, key, direction);
    if (kept) return inOrder(groups, kept);
    const identity = () => groups.map((_, i) => i);
    if (scoreKeys.has(key)) {
      const indices = identity().sort(scoreCompare(groups, key, direction));
      last = { groups, key, direction, indices, runStarts: new Uint8Array(0), text: false };
      return inOrder(groups, indices);
    }
    const { texts, values } = textCompare(groups, key);
    const same = (i: number, j: number) => comparePrepared(values, i, j) === 0;
    const sign = direction === 'asc' ? 1 : -1;
    let order: TextOrder;
    const keyed = keyedTextOrder(values);
    if (keyed) {
      order = { groups, key, direction: 'asc', indices: keyed, runStarts: runStartsOf(keyed, same) };
      if (direction === 'desc') order = reversedOrder(order, direction);
    } else {
      const indices = identity().sort((i, j) => sign * comparePrepared(values, i, j));
      order = { groups, key, direction, indices, runStarts: runStartsOf(indices, same) };
    }
    // Outside the locales whose table is known to agree with the collator, the order is checked
    // pair by pair.
    if (!tableIsExact && !agrees(order.indices, (i, j) => sign * compareColumnValues(texts[i], texts[j], key) <= 0)) {
      const indices = identity().sort((i, j) => sign * compareColumnValues(texts[i], texts[j], key));
      order = { groups, key, direction, indices, runStarts: runStartsOf(indices, (i, j) => compareColumnValues(texts[i], texts[j], key) === 0) };
    }
    last = { ...order, text: true };
    return inOrder(groups, order.indices);
  }) as GroupSorter;
  sorter.steps = function* (groups, key, direction) {
    if (!key || (!scoreKeys.has(key) && !textColumns.has(key))) return [...groups];
    const kept = keptFor(groups, key, direction);
    if (kept) return inOrder(groups, kept);
    if (scoreKeys.has(key)) {
      const indices = yield* mergeSortSteps(groups.length, scoreCompare(groups, key, direction));
      last = { groups, key, direction, indices, runStarts: new Uint8Array(0), text: false };
      return inOrder(groups, indices);
    }
    const { compare } = textCompare(groups, key);
    yield;
    const sign = direction === 'asc' ? 1 : -1;
    const indices = yield* mergeSortSteps(groups.length, (i, j) => sign * compare(i, j));
    yield;
    last = { groups, key, direction, indices, runStarts: runStartsOf(indices, (i, j) => compare(i, j) === 0), text: true };
    return inOrder(groups, indices);
  };
  return sorter;
}

// The default sort that new results choose: null means "clear the key when it is one of these".
export function defaultSortKey(scan: Pick<ResultsScan, 'similarity' | 'trim' | 'peak'>): 'similarity' | 'trim' | 'peak' | null {
  return scan.similarity ? 'similarity' : scan.trim ? 'trim' : scan.peak ? 'peak' : null;
}

// Process Records in processing mode: what the popup shows for the working rows, the
// remove_records arguments, the archive-folder check, the confirmation, the run and its reports.
// Pure over its dependencies; the popup component only renders these and calls processRows.
import { failureText, isPageWorded } from './failures';
import type { FileAction, Preferences } from './preferences';
import type { ResultRow } from './results/types';
import type { PermanentConfirmation } from './dialogs';
import type { KeptFile, RunOutcome } from './status';
import { isLockedError, resultsRefusal, sourceTexts, type OpeningRecord, type ResultsSource } from './resultsSource';
import { sqlitePath, sqlitePrefix, sqliteUrl } from './sqliteUrl';

export interface TrimSettings {
  trimDb: number;
  trimPad: number;
  trimGaps: boolean;
}

type AlgorithmEntry = { id: string; silent_db?: number; trim_pad?: number; trim_gaps?: boolean };

export function trimSettings(prefs: Pick<Preferences, 'algorithms' | 'deep_mode'>): TrimSettings {
  const algorithms = (prefs.algorithms ?? []) as AlgorithmEntry[];
  const silent = algorithms.find((a) => a.id === 'silent');
  const trim = algorithms.find((a) => a.id === 'trim');
  const gaps = prefs.deep_mode === 'trim_gaps' || (prefs.deep_mode !== 'trim_ends' && Boolean(trim?.trim_gaps));
  return { trimDb: silent?.silent_db ?? -60, trimPad: trim?.trim_pad ?? 0.5, trimGaps: gaps };
}

const has = (row: ResultRow, code: string) => row.algorithm.includes(code);

export interface WorkCounts {
  removals: number;
  conversions: number;
  trims: number;
  downsamples: number;
}

export const isRemoval = (row: ResultRow) => !has(row, 'Keep');
export const isConversion = (row: ResultRow) => has(row, 'DualMono') && has(row, 'Keep') && !has(row, 'NoConvert');
export const isTrim = (row: ResultRow) => has(row, 'TrimSilence') && has(row, 'Keep') && !has(row, 'NoTrim');
export const isDownsample = (row: ResultRow) =>
  has(row, 'Downsample') && has(row, 'Keep') && !has(row, 'NoDownsample');

export function countWork(rows: readonly ResultRow[]): WorkCounts {
  const counts = { removals: 0, conversions: 0, trims: 0, downsamples: 0 };
  for (const row of rows) {
    if (isRemoval(row)) counts.removals++;
    if (isConversion(row)) counts.conversions++;
    if (isTrim(row)) counts.trims++;
    if (isDownsample(row)) counts.downsamples++;
  }
  return counts;
}

const jobs = (c: WorkCounts) => c.conversions + c.trims + c.downsamples;
export const fileJobsOnly = (c: WorkCounts) => c.removals === 0 && jobs(c) > 0;

export function popupTitle(c: WorkCounts): string {
  if (!fileJobsOnly(c)) return 'Process Records';
  const kinds = [c.conversions, c.trims, c.downsamples].filter((n) => n > 0).length;
  if (kinds > 1) return 'Process Files';
  if (c.trims > 0) return 'Trim Silence';
  if (c.downsamples > 0) return 'Downsample Files';
  return 'Convert Dual Mono Files';
}

const thousands = (n: number) => n.toLocaleString('en-US');
const plural = (n: number, word: string) => `${word}${n === 1 ? '' : 's'}`;

// The summary line's parts, in order; the first is the removals when there are some.
export function summaryParts(c: WorkCounts, unit: 'file' | 'record'): string[] {
  const parts: string[] = [];
  if (c.removals > 0) parts.push(`${thousands(c.removals)} ${plural(c.removals, unit)} to remove`);
  if (c.conversions > 0)
    parts.push(`${thousands(c.conversions)} dual mono ${plural(c.conversions, 'file')} to convert to mono`);
  if (c.trims > 0) parts.push(`${thousands(c.trims)} ${plural(c.trims, 'file')} to trim`);
  if (c.downsamples > 0) parts.push(`${thousands(c.downsamples)} ${plural(c.downsamples, 'file')} to downsample`);
  return parts.length > 0 ? parts : ['Nothing marked for processing'];
}

export const archivePlaceholder = 'Archive Folder';

export function archiveFolderSet(folder: string | undefined): boolean {
  return Boolean(folder && folder.trim() !== '' && folder !== archivePlaceholder);
}

export function originalsChoice(value: unknown): 'Archive' | 'Trash' | 'Delete' {
  return value === 'Archive' || value === 'Delete' ? value : 'Trash';
}

// After a folder search "Keep" counts as no choice.
export function removalChoice(prefs: Pick<Preferences, 'erase_files'>, isFilesOnly: boolean): FileAction | null {
  const choice = prefs.erase_files;
  if (isFilesOnly && choice === 'Keep') return null;
  return choice;
}

type ProcessingPrefs = Pick<
  Preferences,
  | 'safety_db'
  | 'safety_db_tag'
  | 'erase_files'
  | 'dual_mono_originals'
  | 'trim_originals'
  | 'downsample_originals'
  | 'archive_folder'
  | 'algorithms'
  | 'deep_mode'
>;

export function needsArchiveFolder(prefs: ProcessingPrefs, c: WorkCounts): boolean {
  return (
    (c.removals > 0 && prefs.erase_files === 'Archive') ||
    (c.conversions > 0 && originalsChoice(prefs.dual_mono_originals) === 'Archive') ||
    (c.trims > 0 && originalsChoice(prefs.trim_originals) === 'Archive') ||
    (c.downsamples > 0 && originalsChoice(prefs.downsample_originals) === 'Archive')
  );
}

export function footerNote(c: WorkCounts, prefs: ProcessingPrefs, isFilesOnly: boolean, onlySelected: boolean): string | null {
  if (c.removals === 0 && jobs(c) === 0)
    return onlySelected ? 'Nothing selected is marked for processing.' : 'Nothing is marked for processing.';
  if (c.removals > 0 && removalChoice(prefs, isFilesOnly) === null) return 'Choose what to do with the files.';
  return null;
}

export function goLabel(c: WorkCounts, prefs: ProcessingPrefs, isFilesOnly: boolean): string {
  const unit = isFilesOnly ? 'file' : 'record';
  const parts: string[] = [];
  if (c.removals > 0) {
    const choice = removalChoice(prefs, isFilesOnly);
    const verb = !isFilesOnly || choice === null || choice === 'Keep' ? 'remove' : choice.toLowerCase();
    parts.push(`${verb} ${c.removals} ${plural(c.removals, unit)}`);
  }
  if (c.conversions > 0) parts.push(`convert ${c.conversions} ${plural(c.conversions, 'file')} to mono`);
  if (c.trims > 0) parts.push(`trim ${c.trims} ${plural(c.trims, 'file')}`);
  if (c.downsamples > 0) parts.push(`downsample ${c.downsamples} ${plural(c.downsamples, 'file')}`);
  if (parts.length === 0) return 'Process';
  const sentence = parts.join(' and ');
  return sentence[0].toUpperCase() + sentence.slice(1);
}

export function goDisabled(c: WorkCounts, prefs: ProcessingPrefs, isFilesOnly: boolean, onlySelected: boolean): boolean {
  return (
    footerNote(c, prefs, isFilesOnly, onlySelected) !== null ||
    (needsArchiveFolder(prefs, c) && !archiveFolderSet(prefs.archive_folder))
  );
}

// "{source name}_{tag}.sqlite", "Database" standing in for a source without a name.
export function copyName(sourceName: string | undefined, tag: string): string {
  return `${sourceName || 'Database'}_${tag}.sqlite`;
}

export type FileActionArg = 'Keep' | 'Trash' | 'Delete' | { Archive: string };

export function fileActionArg(choice: FileAction, archiveFolder: string): FileActionArg {
  return choice === 'Archive' ? { Archive: archiveFolder } : choice;
}

export interface RemoveRecordsArgs extends TrimSettings {
  records: number[];
  files: string[];
  clone: boolean;
  cloneTag: string;
  delete: FileActionArg;
  dualMonoOriginals: FileActionArg;
  trimOriginals: FileActionArg;
  downsampleOriginals: FileActionArg;
  dualMono: { id: number; path: string }[];
  trims: { id: number; path: string }[];
  downsamples: { id: number; path: string; rate: number }[];
  stripDualMono: boolean;
  filesOnly: boolean;
  // Each sent record id with the full path its row was shown with.
  shown: Record<string, string>;
}

// Folder and file name joined with the folder's own separator: "\" for a path written by Windows
// ("X:\..." or "\\server\..."), "/" on macOS and Linux.
export function fullPath(row: ResultRow, mac: boolean): string {
  const windows = !mac && /^([A-Za-z]:|\\\\)/.test(row.path);
  return `${row.path}${windows ? '\\' : '/'}${row.filename}`;
}

// The full path each row was shown with, by its id: what the back end checks the rows against
// before it changes anything.
export function shownPaths(rows: readonly ResultRow[], mac: boolean): Record<string, string> {
  const shown: Record<string, string> = {};
  for (const row of rows) shown[String(row.id)] = fullPath(row, mac);
  return shown;
}

// The arguments for the working rows. A file that a staying row (any row of `allRows` not
// removed) also names is left out of `files`, so its audio is never touched.
export function buildArgs(
  rows: readonly ResultRow[],
  allRows: readonly ResultRow[],
  prefs: ProcessingPrefs,
  isFilesOnly: boolean,
  mac: boolean,
): RemoveRecordsArgs {
  const removed = rows.filter(isRemoval);
  const removedIds = new Set(removed.map((row) => row.id));
  const staying = new Set(allRows.filter((row) => !removedIds.has(row.id)).map((row) => fullPath(row, mac)));
  const job = (row: ResultRow) => ({ id: row.id, path: fullPath(row, mac) });
  const dualMono = rows.filter(isConversion).map(job);
  const downsampled = rows.filter((row) => isDownsample(row) && Array.isArray(row.downsample) && row.downsample.length > 0);
  const sent = rows.filter((row) => isRemoval(row) || isConversion(row) || isTrim(row) || downsampled.includes(row));
  return {
    records: removed.map((row) => row.id),
    files: removed.map((row) => fullPath(row, mac)).filter((path) => !staying.has(path)),
    clone: prefs.safety_db && removed.length > 0,
    cloneTag: prefs.safety_db_tag,
    delete: fileActionArg(prefs.erase_files, prefs.archive_folder),
    dualMonoOriginals: fileActionArg(originalsChoice(prefs.dual_mono_originals), prefs.archive_folder),
    trimOriginals: fileActionArg(originalsChoice(prefs.trim_originals), prefs.archive_folder),
    downsampleOriginals: fileActionArg(originalsChoice(prefs.downsample_originals), prefs.archive_folder),
    dualMono,
    trims: rows.filter(isTrim).map(job),
    downsamples: downsampled.map((row) => ({ ...job(row), rate: row.downsample![0] })),
    stripDualMono: dualMono.length > 0,
    filesOnly: isFilesOnly,
    shown: shownPaths(sent, mac),
    ...trimSettings(prefs),
  };
}

type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
type Message = (text: string, options?: { title?: string; kind?: 'info' | 'warning' | 'error' }) => Promise<unknown>;

export async function checkArchiveFolder(
  prefs: ProcessingPrefs,
  c: WorkCounts,
  deps: { invoke: Invoke; message: Message },
): Promise<boolean> {
  if (!needsArchiveFolder(prefs, c)) return true;
  const folder = prefs.archive_folder;
  if (!archiveFolderSet(folder)) {
    await deps.message('Please set a valid Archive Folder before continuing.', { kind: 'warning' });
    return false;
  }
  try {
    if (await deps.invoke<boolean>('check_folder_exists', { path: folder })) return true;
    await deps.message(`Archive folder does not exist: ${folder}\n\nPlease select a valid folder.`, { kind: 'warning' });
  } catch {
    await deps.message(`Cannot access archive folder: ${folder}\n\nPlease check the path and permissions.`, {
      kind: 'error',
    });
  }
  return false;
}

function how(choice: string): string {
  if (choice === 'Archive') return 'moved to the archive folder';
  if (choice === 'Trash') return 'moved to the Trash';
  if (choice === 'Delete') return 'deleted permanently';
  return 'left on disk';
}

export function processingConfirmation(
  c: WorkCounts,
  clone: boolean,
  prefs: ProcessingPrefs,
  isFilesOnly: boolean,
): PermanentConfirmation {
  const details: string[] = [];
  if (c.removals > 0)
    details.push(
      isFilesOnly
        ? `${c.removals} file(s): ${how(prefs.erase_files)}`
        : `Remove ${c.removals} record(s); their audio files are ${how(prefs.erase_files)}.`,
    );
  const dual = originalsChoice(prefs.dual_mono_originals);
  const trim = originalsChoice(prefs.trim_originals);
  const down = originalsChoice(prefs.downsample_originals);
  if (c.conversions > 0) details.push(`Convert ${c.conversions} dual mono file(s) to mono; the originals are ${how(dual)}.`);
  if (c.trims > 0) details.push(`Trim silence from ${c.trims} file(s); the untrimmed originals are ${how(trim)}.`);
  if (c.downsamples > 0) details.push(`Downsample ${c.downsamples} file(s); the originals are ${how(down)}.`);
  if (!isFilesOnly) {
    if (clone) details.push('The changes are saved to a copy of the database.');
    else if (c.removals === 0) details.push('This database is changed directly.');
  }
  const permanent: [string, string][] = [];
  const deleted =
    (prefs.erase_files === 'Delete' ? c.removals : 0) +
    (dual === 'Delete' ? c.conversions : 0) +
    (trim === 'Delete' ? c.trims : 0) +
    (down === 'Delete' ? c.downsamples : 0);
  if (deleted > 0)
    permanent.push([
      `${thousands(deleted)} ${plural(deleted, 'file')} will be permanently deleted.`,
      "They don't go to the Trash and can't be recovered.",
    ]);
  if (c.removals > 0 && !clone && !isFilesOnly)
    permanent.push([
      `${thousands(c.removals)} ${plural(c.removals, 'record')} will be permanently removed from this database.`,
      "There's no safety copy of the database, so they can't be brought back. (Turn on the safety copy in this window to keep the original.)",
    ]);
  return {
    title: 'Process Records',
    okLabel: 'Process',
    details,
    permanent,
    permanentTitle: deleted > 0 ? 'Permanently Delete Files?' : 'Permanently Remove Records?',
    permanentOkLabel: deleted > 0 ? 'Delete Permanently' : 'Remove Permanently',
  };
}

export interface RemoveRecordsResult {
  db: string;
  converted: number[];
  failed: string[];
  trimmed: { id: number; seconds: number }[];
  untrimmed: number;
  downsampled: { id: number; rate: number }[];
  // Counted by the back end; a back end that leaves them out has nothing shown for them.
  removed?: number;
  filesActed?: number;
  kept?: KeptFile[];
}

const counted = (n: number, word: string) => `${thousands(n)} ${plural(n, word)}`;

function acted(choice: FileActionArg): string {
  if (typeof choice === 'object') return 'moved to the archive folder';
  if (choice === 'Trash') return 'moved to the Trash';
  if (choice === 'Delete') return 'deleted';
  return 'left on disk';
}

function readKept(value: unknown): KeptFile[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((entry) =>
    entry && typeof entry === 'object' && typeof entry.path === 'string' ? [{ path: entry.path, reason: typeof entry.reason === 'string' ? entry.reason : '' }] : [],
  );
}

// The outcome of remove_records, counted as its reply counts it.
export function processingOutcome(reply: RemoveRecordsResult, args: Pick<RemoveRecordsArgs, 'delete'>, isFilesOnly: boolean): RunOutcome | null {
  const parts: string[] = [];
  if (typeof reply.removed === 'number' && reply.removed > 0) parts.push(`${counted(reply.removed, isFilesOnly ? 'file' : 'record')} removed`);
  if (typeof reply.filesActed === 'number' && reply.filesActed > 0) parts.push(`${counted(reply.filesActed, 'file')} ${acted(args.delete)}`);
  const converted = reply.converted?.length ?? 0;
  const trimmed = reply.trimmed?.length ?? 0;
  const downsampled = reply.downsampled?.length ?? 0;
  if (converted > 0) parts.push(`${counted(converted, 'file')} converted to mono`);
  if (trimmed > 0) parts.push(`${counted(trimmed, 'file')} trimmed`);
  if (downsampled > 0) parts.push(`${counted(downsampled, 'file')} downsampled`);
  if ((reply.failed?.length ?? 0) > 0) parts.push(`${counted(reply.failed.length, 'file')} failed`);
  const kept = readKept(reply.kept);
  if (kept.length > 0) parts.push(`${counted(kept.length, 'file')} kept in place`);
  if (parts.length === 0) return null;
  return { title: 'Process Records', line: parts.join(' · '), kept };
}

// The outcome as a message: its line, then the files kept and why (the first 10, then how many more).
export function outcomeText(outcome: RunOutcome): string {
  if (outcome.kept.length === 0) return `${outcome.line}.`;
  const lines = outcome.kept.slice(0, 10).map((file) => (file.reason ? `${file.path}: ${file.reason}` : file.path));
  if (outcome.kept.length > 10) lines.push(`...and ${thousands(outcome.kept.length - 10)} more`);
  const heading = `${counted(outcome.kept.length, 'file')} ${outcome.kept.length === 1 ? 'was' : 'were'} left in place:`;
  return `${outcome.line}.\n\n${heading}\n${lines.join('\n')}`;
}

export interface Report {
  text: string;
  title?: string;
}

function firstFailures(failed: string[]): string[] {
  const lines = failed.slice(0, 10);
  if (failed.length > 10) lines.push(`...and ${failed.length - 10} more`);
  return lines;
}

export function processingReports(reply: RemoveRecordsResult, asked: WorkCounts, isFilesOnly: boolean): Report[] {
  const reports: Report[] = [];
  if (asked.conversions > 0) {
    const n = reply.converted.length;
    let text = `${n} Dual Mono file(s) converted to Mono.`;
    if (n > 0 && !isFilesOnly)
      text +=
        '\n\nRecords marked as dirty in Soundminer. For safety, open Soundminer and run the following:\n' +
        "'Database -> Show Dirty'\nPress: 'CMD + A' to select all\n'Database -> Embed Selected'\n'Database -> Rebuild Waveforms for Selected'";
    if (reply.failed.length > 0)
      text += `\n\n${reply.failed.length} file(s) could not be converted:\n${firstFailures(reply.failed).join('\n')}`;
    reports.push({ text });
  }
  if (asked.trims > 0) {
    const n = reply.trimmed.length;
    let text = `${n} file(s) trimmed.`;
    if (reply.untrimmed > 0)
      text += ` ${reply.untrimmed} had nothing to trim when checked sample by sample, and were left as they were.`;
    if (n > 0 && !isFilesOnly)
      text +=
        '\n\nTheir lengths are updated and the records marked dirty. In Soundminer, run Database › Show Dirty, select all, then Embed Selected and Rebuild Waveforms for Selected.';
    if (reply.failed.length > 0 && n + reply.untrimmed < asked.trims)
      text += `\n\nSome files couldn't be processed:\n${reply.failed.slice(0, 10).join('\n')}`;
    reports.push({ text, title: 'Trim Silence' });
  }
  if (asked.downsamples > 0) {
    const n = reply.downsampled.length;
    let text = `${n} file(s) downsampled.`;
    if (n > 0 && !isFilesOnly)
      text += '\n\nTheir sample rates are updated in the database, and Soundminer redraws their waveforms.';
    if (reply.failed.length > 0 && n < asked.downsamples)
      text += `\n\nSome files couldn't be processed:\n${reply.failed.slice(0, 10).join('\n')}`;
    reports.push({ text, title: 'Downsample' });
  }
  return reports;
}

export const processTexts = {
  sourceGone: 'This database was moved or deleted since it was opened.',
  copyExists: (name: string) => `A copy named ${name} already exists: choose another name or remove it.`,
};

const fileName = (path: string) => path.slice(path.lastIndexOf('/') + 1);

// The safety copy's file: the database's own, "_{tag}" put before its ".sqlite".
export function copyPathOf(sourcePath: string, tag: string): string {
  const at = sourcePath.lastIndexOf('.sqlite');
  return at > sourcePath.lastIndexOf('/') ? `${sourcePath.slice(0, at)}_${tag}${sourcePath.slice(at)}` : `${sourcePath}_${tag}.sqlite`;
}

// What on disk stops a run before it is asked about: the database file gone since it was opened,
// or the safety copy's name already taken. Null when neither (or the source is not a file).
export async function diskRefusal(url: string | undefined, clone: boolean, tag: string, invoke: Invoke): Promise<string | null> {
  if (!url?.startsWith(sqlitePrefix)) return null;
  const copy = sqliteUrl(copyPathOf(sqlitePath(url), tag));
  let there: string[];
  try {
    there = await invoke<string[]>('validate_recent_db_paths', { paths: clone ? [url, copy] : [url] });
  } catch {
    // Unknown: the run itself refuses in the same words.
    return null;
  }
  if (!there.includes(url)) return processTexts.sourceGone;
  if (clone && there.includes(copy)) return processTexts.copyExists(fileName(sqlitePath(copy)));
  return null;
}

export function processErrorText(error: unknown): string {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  if (text === sourceTexts.otherSource || isLockedError(text)) return text;
  // The same two causes, met by the run itself (the file went between the check and the run).
  if (text.includes('Source database not found: ')) return processTexts.sourceGone;
  const taken = /Target database already exists: (.+)$/.exec(text);
  if (taken) return processTexts.copyExists(fileName(taken[1]));
  const worded = failureText(text);
  if (isPageWorded(worded)) return worded;
  if (text.includes('PERMISSION_ERROR:'))
    return `${text}\n\nThis operation requires administrator privileges. Please run the app with elevated access or contact your system administrator.`;
  return `Error: ${text}`;
}

export interface ProcessDeps {
  workingRows: (onlySelected: boolean) => ResultRow[];
  allRows: () => ResultRow[];
  prefs: () => ProcessingPrefs;
  isFilesOnly: () => boolean;
  isMac: () => boolean;
  invoke: Invoke;
  message: Message;
  confirm: (options: PermanentConfirmation) => Promise<boolean>;
  closePopup: () => void;
  showStatus: (shown: boolean) => void;
  results: {
    removeResultRows: (ids: number[]) => void;
    applyConvertedToMono: (ids: number[]) => void;
    applyTrimmed: (done: { id: number; seconds: number }[]) => void;
    applyDownsampled: (done: { id: number; rate: number }[]) => void;
  };
  // The outcome line of the status area.
  setOutcome: (outcome: RunOutcome | null) => void;
  openUrl: () => string | null;
  // The opening the results came from, and the source record as it stands now.
  resultsSource: () => ResultsSource | null;
  sourceRecord: () => OpeningRecord | null;
  setDatabase: (url: string) => Promise<unknown>;
  rememberScroll: () => () => void;
  later: (run: () => void, ms: number) => void;
}

export async function processRows(onlySelected: boolean, deps: ProcessDeps): Promise<void> {
  const rows = deps.workingRows(onlySelected);
  const prefs = deps.prefs();
  const isFilesOnly = deps.isFilesOnly();
  const counts = countWork(rows);
  const restoreScroll = deps.rememberScroll();
  try {
    const args = buildArgs(rows, deps.allRows(), prefs, isFilesOnly, deps.isMac());
    if (!(await checkArchiveFolder(prefs, counts, deps))) return;
    if (!args.records.length && !args.dualMono.length && !args.trims.length && !args.downsamples.length) {
      await deps.message(onlySelected ? 'No selected records to remove!' : 'No records to remove!');
      return;
    }
    const refusal = () => resultsRefusal(deps.resultsSource(), deps.sourceRecord());
    const before = refusal();
    if (before) {
      await deps.message(before, { title: 'Process Records', kind: 'warning' });
      return;
    }
    const onDisk = isFilesOnly ? null : await diskRefusal(deps.resultsSource()?.url, args.clone, args.cloneTag, deps.invoke);
    if (onDisk) {
      await deps.message(onDisk, { title: 'Process Records', kind: 'warning' });
      return;
    }
    if (!(await deps.confirm(processingConfirmation(counts, args.clone, prefs, isFilesOnly)))) return;
    // An open that started while the question was up: nothing is sent.
    const after = refusal();
    if (after) {
      deps.closePopup();
      await deps.message(after, { title: 'Process Records', kind: 'warning' });
      return;
    }
    deps.closePopup();
    deps.showStatus(true);
    try {
      const reply = await deps.invoke<RemoveRecordsResult>('remove_records', { ...args, source: deps.resultsSource() });
      deps.results.removeResultRows(args.records);
      deps.results.applyConvertedToMono(reply.converted);
      deps.results.applyTrimmed(reply.trimmed ?? []);
      deps.results.applyDownsampled(reply.downsampled ?? []);
      const outcome = processingOutcome(reply, args, isFilesOnly);
      deps.setOutcome(outcome);
      // The removals' outcome; the file jobs have reports of their own.
      if (outcome && ((typeof reply.removed === 'number' && args.records.length > 0) || outcome.kept.length > 0))
        await deps.message(outcomeText(outcome), { title: outcome.title });
      for (const report of processingReports(reply, counts, isFilesOnly))
        await deps.message(report.text, report.title ? { title: report.title } : {});
      deps.showStatus(false);
      const open = deps.openUrl();
      if (open !== null && open !== reply.db) await deps.setDatabase(reply.db);
    } catch (error) {
      await deps.message(processErrorText(error), { kind: 'error' });
    }
  } finally {
    deps.showStatus(false);
    deps.later(restoreScroll, 200);
  }
}

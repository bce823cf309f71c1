// The Saved Audio Data page's model: the store's info and counts, the busy label, the transfer
// progress with its estimate, and the actions (choose, export, import, forget missing files,
// trash and reset) with the checks, questions and messages around the store's commands.
// States: idle -> busy(label) -> idle; a transfer's progress lives only while it runs.
import { writable } from './store';
import { countOf, formatCount } from './numbers';

export interface SavedDataInfo {
  path: string;
  folder: string;
  default_folder: string;
  is_default: boolean;
  problem: string | null;
  network: boolean;
  bytes: number;
}

export interface SavedDataCounts {
  fingerprints: number;
  dual_mono: number;
  unused_bytes: number;
}

export interface TransferProgress {
  total: number;
  done: number;
  startedAt: number;
}

export type BusyLabel =
  | ''
  | 'Opening…'
  | 'Updating…'
  | 'Exporting…'
  | 'Importing…'
  | 'Checking files…'
  | 'Compacting…'
  | 'Resetting…';

export interface SavedDataState {
  info: SavedDataInfo | null;
  counts: SavedDataCounts | null;
  busy: BusyLabel;
  busySince: number;
  progress: TransferProgress | null;
}

export const pageTitle = 'Saved Audio Data';
export const storeFileName = 'velmara.sqlite';
const filters = [{ name: 'Saved audio data', extensions: ['sqlite'] }];

// Texts ---------------------------------------------------------------------------------------

const units = ['KB', 'MB', 'GB', 'TB'];

// Decimal units: 1,234,567 bytes as 1.2 MB, 45,600,000 as 46 MB.
export function formatSize(bytes: number): string {
  if (bytes < 1000) return `${bytes} bytes`;
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value).toString()} ${units[unit]}`;
}

// The user's home folder is shown as "~".
export function abbreviateHome(path: string, home: string): string {
  if (home === '' || home === '/') return path;
  const base = home.replace(/\/+$/, '');
  if (path === base) return '~';
  return path.startsWith(`${base}/`) ? `~${path.slice(base.length)}` : path;
}

// The file name after the last separator ("/" or "\") and the folder before it.
export function splitChosenPath(path: string): { name: string; folder: string } {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return { name: path.slice(cut + 1), folder: path.slice(0, Math.max(cut, 0)) };
}

// "42 s" under a minute, else "3 min 5 s".
export function elapsedText(seconds: number): string {
  const whole = Math.round(seconds);
  return whole < 60 ? `${whole} s` : `${Math.floor(whole / 60)} min ${whole % 60} s`;
}

export function transferPercent(progress: TransferProgress | null): number {
  if (!progress || progress.total <= 0) return 0;
  return Math.min(100, (progress.done / progress.total) * 100);
}

// Seconds left, rounded up (to whole minutes from a minute on); null when unknown.
export function secondsLeft(progress: TransferProgress | null, now: number): number | null {
  if (!progress || progress.done <= 0 || progress.total <= 0) return null;
  const estimate = ((now - progress.startedAt) / 1000) * (progress.total / progress.done - 1);
  if (estimate < 1) return null;
  return estimate < 60 ? Math.ceil(estimate) : Math.ceil(estimate / 60) * 60;
}

export function transferText(progress: TransferProgress | null, exporting: boolean, now: number): string {
  const amount =
    exporting && progress && progress.total > 0
      ? `${formatSize(progress.done)} of ${formatSize(progress.total)}`
      : `${Math.floor(transferPercent(progress))}%`;
  const left = secondsLeft(progress, now);
  if (left === null) return amount;
  return left < 60 ? `${amount} · about ${left} s left` : `${amount} · about ${left / 60} min left`;
}

export function holdsText(counts: SavedDataCounts | null, info: SavedDataInfo): string {
  const held = counts
    ? `${countOf(counts.fingerprints, 'file')} fingerprinted · ${countOf(counts.dual_mono, 'dual mono result')}`
    : 'Counting…';
  return `${held} · ${formatSize(info.bytes)}`;
}

// "Save every": the stored values; the fields' upper bounds are the fields' own.
export function batchSizeFrom(text: string): number {
  const typed = Number.parseInt(text, 10);
  return Math.max(10, Number.isNaN(typed) ? 1000 : typed);
}

export function saveSecondsFrom(text: string): number {
  const typed = Number.parseFloat(text);
  return Math.max(5, Number.isNaN(typed) ? 30 : typed);
}

export interface OfflineDrive {
  root: string;
  name: string;
  count: number;
}

export function offlineQuestion(drives: OfflineDrive[]): string {
  const total = drives.reduce((sum, drive) => sum + drive.count, 0);
  const head =
    total === 1
      ? `${formatCount(total)} file is on drives that aren't connected:`
      : `${formatCount(total)} files are on drives that aren't connected:`;
  const lines = drives.map((drive) => `  • ${drive.name}: ${formatCount(drive.count)}`);
  return [
    head,
    '',
    ...lines,
    '',
    "If a drive is gone for good, forget its files too. Otherwise their saved data is kept for when it's back.",
  ].join('\n');
}

export function forgetMessage(forgotten: number, bytes: number): string {
  return forgotten > 0
    ? `Forgot saved audio data for ${countOf(forgotten, 'file')}. Saved audio data now takes ${formatSize(bytes)}.`
    : `Every file with saved audio data is still there. Saved audio data takes ${formatSize(bytes)}.`;
}

export function importMessage(files: number, seconds: number): string {
  return `Imported saved audio data for ${countOf(files, 'file')} in ${elapsedText(seconds)}.`;
}

export const renamedFileWarning = (name: string) =>
  `Saved audio data is always named velmara.sqlite, and this file is named ${name}. If it's saved audio data you renamed, rename it back to velmara.sqlite first.`;

export const notSavedDataTitle = "That isn't saved audio data";

export const networkQuestion =
  'SQLite databases can lock up or be damaged over a network, so a drive connected to this computer is safer.';

export const olderVersionQuestion =
  'Using it starts with a one-time update to this version. On a large file on an external drive that can take several minutes; after that it opens straight away.\n\n' +
  'To add its records to yours without changing it, choose Cancel, then Import….';

export const resetQuestion =
  'Your next Similarity or Deep Clean search will read every file again, which can take hours on a large library.\n\n' +
  "It isn't gone for good until you empty the Trash. To undo, quit Velmara and put velmara.sqlite back.";

// The page's model ------------------------------------------------------------------------------

type DialogKind = 'info' | 'warning' | 'error';

export interface SavedDataDeps {
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  listen: (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;
  message: (text: string, options: { title: string; kind: DialogKind; buttons?: string[] }) => Promise<string>;
  openFile: (options: { title: string; defaultPath?: string; filters: typeof filters }) => Promise<string | null>;
  saveFile: (options: { title: string; defaultPath: string; filters: typeof filters }) => Promise<string | null>;
  updatePreference: (field: 'batch_size' | 'save_seconds', value: number) => Promise<void>;
  home: () => string;
  now?: () => number;
  log?: (message: string, error?: unknown) => void;
}

export function createSavedAudioData(deps: SavedDataDeps) {
  const now = deps.now ?? Date.now;
  const log = deps.log ?? ((message: string, error?: unknown) => console.error(message, error));
  const state = writable<SavedDataState>({ info: null, counts: null, busy: '', busySince: 0, progress: null });
  const patch = (change: Partial<SavedDataState>) => state.set({ ...state.get(), ...change });
  let countsRequest = 0;
  let stopProgress: (() => void) | null = null;

  async function requestCounts(): Promise<void> {
    const request = ++countsRequest;
    try {
      const counts = await deps.invoke<SavedDataCounts | null>('velmara_counts');
      if (request === countsRequest && counts) patch({ counts });
    } catch (error) {
      log('Could not count saved audio data:', error);
    }
  }

  async function readInfo(): Promise<boolean> {
    try {
      patch({ info: await deps.invoke<SavedDataInfo>('velmara_info') });
      return true;
    } catch (error) {
      log('Could not read saved audio data info:', error);
      return false;
    }
  }

  // Runs one command under the busy label; a failure other than "Cancelled" is shown.
  async function run<T>(label: BusyLabel, work: () => Promise<T>): Promise<T | undefined> {
    patch({ busy: label, busySince: now() });
    try {
      return await work();
    } catch (error) {
      const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
      if (text !== 'Cancelled') await deps.message(text, { title: pageTitle, kind: 'error' });
      return undefined;
    } finally {
      patch({ busy: '' });
    }
  }

  const idle = () => state.get().busy === '';
  const usable = () => !!state.get().info && !state.get().info!.problem;
  const tell = (text: string) => deps.message(text, { title: pageTitle, kind: 'info' });
  const ask = async (text: string, title: string, kind: DialogKind, yes: string, no: string) =>
    (await deps.message(text, { title, kind, buttons: [yes, no] })) === yes;

  async function open(): Promise<void> {
    stopProgress = await deps.listen('velmara-transfer-progress', ({ payload }) => {
      const { total, done } = (payload ?? {}) as { total?: unknown; done?: unknown };
      if (typeof total !== 'number' || typeof done !== 'number') return;
      const startedAt = state.get().progress?.startedAt ?? now();
      patch({ progress: { total, done, startedAt } });
    });
    await readInfo();
    await requestCounts();
  }

  function close(): void {
    stopProgress?.();
    stopProgress = null;
  }

  async function choose(): Promise<void> {
    const info = state.get().info;
    if (!idle() || !info) return;
    const path = await deps.openFile({
      title: 'Choose the saved audio data to use (velmara.sqlite)',
      defaultPath: info.default_folder,
      filters,
    });
    if (!path) return;
    const { name, folder } = splitChosenPath(path);
    if (name !== storeFileName) {
      await deps.message(renamedFileWarning(name), { title: notSavedDataTitle, kind: 'warning' });
      return;
    }
    let check: { same: boolean; network: boolean };
    try {
      check = await deps.invoke('velmara_check_folder', { folder });
    } catch (error) {
      await deps.message(String(error), { title: pageTitle, kind: 'error' });
      return;
    }
    if (check.same) return;
    try {
      await deps.invoke('velmara_check_file', { path });
    } catch (error) {
      await deps.message(String(error), { title: notSavedDataTitle, kind: 'warning' });
      return;
    }
    if (
      check.network &&
      !(await ask(networkQuestion, 'This file is on a network drive. Use it anyway?', 'warning', 'Use Anyway', 'Cancel'))
    )
      return;
    let pending = 0;
    try {
      pending = await deps.invoke<number>('velmara_pending_updates', { folder });
    } catch (error) {
      log('Could not check for pending updates:', error);
    }
    if (
      pending > 0 &&
      !(await ask(olderVersionQuestion, 'This saved audio data is from an older version', 'warning', 'Update and Use', 'Cancel'))
    )
      return;
    const moved = await run(pending > 0 ? 'Updating…' : 'Opening…', () =>
      deps.invoke<SavedDataInfo>('velmara_move', { folder, useExisting: true }),
    );
    if (!moved) return;
    patch({ info: moved });
    await requestCounts();
  }

  async function exportData(): Promise<void> {
    if (!idle() || !usable()) return;
    const home = deps.home();
    const path = await deps.saveFile({
      title: 'Export saved audio data',
      defaultPath: home ? `${home.replace(/\/+$/, '')}/${storeFileName}` : storeFileName,
      filters,
    });
    if (!path) return;
    patch({ progress: null });
    const bytes = await run('Exporting…', () => deps.invoke<number>('velmara_export', { path }));
    patch({ progress: null });
    await requestCounts();
    if (bytes !== undefined) await tell(`Saved audio data exported to ${path} (${formatSize(bytes)}).`);
  }

  async function importData(): Promise<void> {
    if (!idle() || !usable()) return;
    const path = await deps.openFile({ title: 'Import saved audio data', filters });
    if (!path) return;
    patch({ progress: null });
    const imported = await run('Importing…', () =>
      deps.invoke<{ files: number; seconds: number }>('velmara_import', { path }),
    );
    patch({ progress: null });
    if (!imported) {
      await requestCounts();
      return;
    }
    await readInfo();
    await requestCounts();
    await tell(importMessage(imported.files, imported.seconds));
  }

  async function forgetMissing(): Promise<void> {
    if (!idle() || !usable()) return;
    const scan = await run('Checking files…', () =>
      deps.invoke<{ removed: number; offline: OfflineDrive[] }>('velmara_forget_missing'),
    );
    if (!scan) return;
    let roots: string[] = [];
    if (scan.offline.length > 0) {
      const remove = await ask(offlineQuestion(scan.offline), 'Files on Unconnected Drives', 'warning', 'Remove', 'Keep Them');
      if (remove) roots = scan.offline.map((drive) => drive.root);
    }
    const finished = await run('Compacting…', () =>
      deps.invoke<[number, SavedDataInfo]>('velmara_finish_forget', { roots }),
    );
    if (!finished) return;
    const [forgotten, info] = finished;
    patch({ info });
    await requestCounts();
    await tell(forgetMessage(scan.removed + forgotten, info.bytes));
  }

  async function trashAndReset(): Promise<void> {
    if (!idle() || !usable()) return;
    const yes = await ask(
      resetQuestion,
      'Move your saved audio data to the Trash and start fresh?',
      'warning',
      'Trash and Reset',
      'Cancel',
    );
    if (!yes) return;
    const info = await run('Resetting…', () => deps.invoke<SavedDataInfo>('clear_fingerprints'));
    if (!info) return;
    patch({ info });
    await requestCounts();
    await tell('Saved audio data cleared. The old file is in the Trash.');
  }

  async function reveal(): Promise<void> {
    const info = state.get().info;
    if (!info || info.problem) return;
    try {
      await deps.invoke('reveal_files', { paths: [info.path] });
    } catch (error) {
      log('Could not show the saved audio data:', error);
    }
  }

  async function cancelTransfer(): Promise<void> {
    try {
      await deps.invoke('velmara_cancel_transfer');
    } catch (error) {
      log('Could not cancel the transfer:', error);
    }
  }

  return {
    state,
    open,
    close,
    choose,
    exportData,
    importData,
    forgetMissing,
    trashAndReset,
    reveal,
    cancelTransfer,
    setBatchSize: (text: string) => deps.updatePreference('batch_size', batchSizeFrom(text)),
    setSaveSeconds: (text: string) => deps.updatePreference('save_seconds', saveSecondsFrom(text)),
  };
}

export type SavedAudioDataModel = ReturnType<typeof createSavedAudioData>;

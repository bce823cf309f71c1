// The main window's run state: whether a long job runs (`showStatus`) and is being cancelled,
// the progress record fed by "search-status" / "search-sub-status", the last "search-reason"
// notice, the outcome of the last run that changed a library, and whether the Search window is
// open. Also the texts of the status view.
//   idle -> running (setShowStatus(true)) -> cancelling (setCancelling) -> idle (setShowStatus(false))
// Leaving the running state always drops the cancelling flag.
import { writable, type Writable } from './store';

export interface SearchProgress {
  searchProgress: number;
  searchMessage: string;
  searchStage: string;
  subsearchProgress: number;
  subsearchMessage: string;
  subsearchStage: string;
}

// A file a run left in place, and why (one fixed wording per reason).
export interface KeptFile {
  path: string;
  reason: string;
}

// What a run that changed a library did, as one line, and the files it left in place.
export interface RunOutcome {
  title: string;
  line: string;
  kept: KeptFile[];
}

export interface SearchNotice {
  reason: string;
  detail?: string;
}

export const initialProgress: SearchProgress = {
  searchProgress: 0,
  searchMessage: 'Initializing...',
  searchStage: '',
  subsearchProgress: 0,
  subsearchMessage: 'Requesting Records...',
  subsearchStage: '',
};

export const startingProgress: SearchProgress = {
  searchProgress: 0,
  searchMessage: 'Initializing search...',
  searchStage: 'starting',
  subsearchProgress: 0,
  subsearchMessage: 'Preparing search...',
  subsearchStage: 'starting',
};

export const cancelledProgress: SearchProgress = {
  searchProgress: 0,
  searchMessage: 'Search cancelled',
  searchStage: '',
  subsearchProgress: 0,
  subsearchMessage: 'Search cancelled',
  subsearchStage: '',
};

// The page's own steps after the back end's work: the gauge never reads 100 before the table shows.
export const pageStepTexts = {
  receivingStage: 'Receiving results',
  receiving: 'Reading the results of the search…',
  showingStage: 'Showing results',
  showing: (records: number) => `Building the table of ${records.toLocaleString('en-US')} ${records === 1 ? 'record' : 'records'}…`,
  received: (received: number, total: number | null) =>
    total ? `Received ${megabytes(received)} of ${megabytes(total)} MB` : `Received ${megabytes(received)} MB`,
  built: (percent: number) => `Rows ready: ${percent} %`,
};

function megabytes(bytes: number): string {
  return (bytes / 1048576).toLocaleString('en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
}
const pageStepPercent = 99;

type Listen = (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;

function percent(value: unknown, fallback: number): number {
  const n = typeof value === 'number' ? value : Number(value);
  return Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : fallback;
}

function text(value: unknown, fallback: string): string {
  return typeof value === 'string' ? value : fallback;
}

export function createStatus(log: (message: string) => void = console.info) {
  const progress: Writable<SearchProgress> = writable({ ...initialProgress });
  const showStatus = writable(false);
  const cancelling = writable(false);
  const searchWindowOpen = writable(true);
  const noResultsReason: Writable<SearchNotice | null> = writable(null);
  const lastOutcome: Writable<RunOutcome | null> = writable(null);
  let listening = false;
  // Set while the page waits for a search's reply: the back end's last step (100 %) is then the
  // page's step of receiving the reply.
  let awaitingReply = false;

  function setShowStatus(value: boolean): void {
    showStatus.set(value);
    if (!value) cancelling.set(false);
  }

  function applyMain(payload: unknown): void {
    const p = (payload ?? {}) as Record<string, unknown>;
    const now = progress.get();
    if (awaitingReply && percent(p.progress, now.searchProgress) >= 100) {
      progress.set({ ...now, searchProgress: pageStepPercent, searchStage: pageStepTexts.receivingStage, searchMessage: pageStepTexts.receiving });
      return;
    }
    progress.set({
      ...now,
      searchProgress: percent(p.progress, now.searchProgress),
      searchMessage: text(p.message, now.searchMessage),
      searchStage: text(p.stage, now.searchStage),
    });
  }

  function applySub(payload: unknown): void {
    const p = (payload ?? {}) as Record<string, unknown>;
    const now = progress.get();
    progress.set({
      ...now,
      subsearchProgress: percent(p.progress, now.subsearchProgress),
      subsearchMessage: text(p.message, now.subsearchMessage),
      subsearchStage: text(p.stage, now.subsearchStage),
    });
  }

  function applyReason(payload: unknown): void {
    const p = payload as Record<string, unknown> | null;
    noResultsReason.set(p && typeof p.reason === 'string' ? { reason: p.reason, detail: text(p.detail, '') } : null);
  }

  async function installSearchListeners(listen: Listen): Promise<void> {
    if (listening) {
      log('Search listeners already initialized');
      return;
    }
    listening = true;
    await listen('search-status', ({ payload }) => applyMain(payload));
    await listen('search-sub-status', ({ payload }) => applySub(payload));
    await listen('search-reason', ({ payload }) => applyReason(payload));
  }

  return {
    progress,
    showStatus,
    cancelling,
    searchWindowOpen,
    noResultsReason,
    lastOutcome,
    setShowStatus,
    installSearchListeners,
    resetProgress: () => progress.set({ ...cancelledProgress }),
    awaitReply: (waiting: boolean) => {
      awaitingReply = waiting;
    },
    // The detail bar while the page reads a search's reply: bytes received of its length.
    showReceived: (received: number, total: number | null) => {
      if (!awaitingReply) return;
      const now = progress.get();
      const share = total ? (100 * received) / total : now.subsearchProgress;
      progress.set({ ...now, subsearchProgress: percent(share, 0), subsearchMessage: pageStepTexts.received(received, total), subsearchStage: pageStepTexts.receivingStage });
    },
    // The detail bar while the table is built: the share of the building done.
    showBuildProgress: (fraction: number) => {
      const share = Math.round(100 * Math.min(1, Math.max(0, fraction)));
      progress.set({ ...progress.get(), subsearchProgress: share, subsearchMessage: pageStepTexts.built(share), subsearchStage: pageStepTexts.showingStage });
    },
    showResultsStep: (records: number) =>
      progress.set({ ...progress.get(), searchProgress: pageStepPercent, searchStage: pageStepTexts.showingStage, searchMessage: pageStepTexts.showing(records) }),
    startProgress: () => progress.set({ ...startingProgress }),
  };
}

export type StatusApi = ReturnType<typeof createStatus>;

// Texts of the status view ---------------------------------------------------------------------

export function statusTitle(p: SearchProgress, cancelling: boolean): string {
  if (cancelling) return 'Cancelling…';
  return p.searchStage || 'Working';
}

export function statusLine(p: SearchProgress, cancelling: boolean): string {
  return cancelling ? 'Stopping the search' : p.searchMessage;
}

// What is read is saved as it goes: folder searches and the searches that read audio.
export function progressIsSaved(isFilesOnly: boolean, searchType: string | undefined, cleanupMode: string | undefined): boolean {
  return isFilesOnly || searchType === 'audio' || (searchType === 'cleanup' && cleanupMode === 'deep');
}

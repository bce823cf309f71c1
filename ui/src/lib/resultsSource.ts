// Which opening of a source the results on screen came from: its URL and the name the page gave
// that opening (`open_db`'s openId). Processing and Replace Metadata send it, and the back end
// refuses results of any other opening, a re-open of the same file included. Pure.

export interface ResultsSource {
  url: string;
  open: string;
}

// What of the source record this reads (database.ts's SourceRecord).
export interface OpeningRecord {
  url: string;
  isLoading: boolean;
  error: string | null;
  openId?: string | null;
}

export const sourceTexts = {
  otherSource: 'These results are from another database. Search again.',
  opening: 'The database is changing: wait until it has opened, then search again.',
  locked: 'The database is locked by another program (Soundminer?). Try again when it has finished.',
  lockedFile: (file: string) => `${file} is locked by another program (Soundminer?). Try again when it has finished.`,
  savedWithoutSource: "These saved results don't say which database they came from, so they can't be shown. Search again.",
  savedSourceGone: (name: string) => `The database these results came from isn't there any more: ${name}. Search again.`,
  openSavedSource: (name: string) => `These results came from ${name}, which isn't open. Open it to show them?`,
  openSavedTitle: 'Load Results',
  savedFromFolders: 'These results came from a folder search. Open those folders (File › Open Database or Folders…), then load them again.',
};

// A name no other opening has, in this page or another. randomUUID needs a secure context;
// getRandomValues is there in every page.
export function newOpenId(random: Pick<Crypto, 'getRandomValues'> & Partial<Pick<Crypto, 'randomUUID'>> = globalThis.crypto): string {
  if (typeof random.randomUUID === 'function') return random.randomUUID();
  const bytes = random.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The opening a record stands for once it has opened; null while opening, after a failure, or
// for a record from before openings were named.
export function openingOf(record: OpeningRecord | null | undefined): ResultsSource | null {
  if (!record || record.isLoading || record.error || !record.url || !record.openId) return null;
  return { url: record.url, open: record.openId };
}

export function sameSource(a: ResultsSource | null, b: ResultsSource | null): boolean {
  return a !== null && b !== null && a.url === b.url && a.open === b.open;
}

// Why the results can't be processed or replaced in now, or null when they can.
export function resultsRefusal(results: ResultsSource | null, record: OpeningRecord | null | undefined): string | null {
  if (record?.isLoading) return sourceTexts.opening;
  return sameSource(results, openingOf(record)) ? null : sourceTexts.otherSource;
}

export function isLockedError(error: unknown): boolean {
  return String(error).includes(sourceTexts.locked);
}

// The URL of a folder search (database.ts's folderSearchUrl).
const folderSearchMarker = 'Folder Search';

// The saved results' own source, as File › Save Results stores it beside them.
export interface SavedSource {
  url: string;
  name: string;
}

export function readSavedSource(value: unknown): SavedSource | null {
  if (!value || typeof value !== 'object') return null;
  const { url, name } = value as Record<string, unknown>;
  if (typeof url !== 'string' || url === '') return null;
  return { url, name: typeof name === 'string' && name ? name : url };
}

// What Load Results does: reopen their source when it is the one open (so that the back end
// holds the opening they are shown under), offer to open it first when another is, or refuse.
export type LoadPlan = { reopen: SavedSource } | { openFirst: SavedSource } | { refuse: string };

export function loadPlan(saved: SavedSource | null, record: OpeningRecord | null | undefined): LoadPlan {
  if (!saved) return { refuse: sourceTexts.savedWithoutSource };
  if (record?.isLoading) return { refuse: sourceTexts.opening };
  if (record?.url === saved.url && !record.error) return { reopen: saved };
  if (saved.url.startsWith(folderSearchMarker)) return { refuse: sourceTexts.savedFromFolders };
  return { openFirst: saved };
}

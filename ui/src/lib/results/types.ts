// The shapes of search results as the page holds them: a row is a record of the back end kept as
// received, plus the page's own opt-out codes (NoConvert, NoTrim, NoDownsample), which never
// leave the page except in saved results.

// The back end's reason codes, in the order it defines them.
export const backendCodes = [
  'Basic',
  'SimilarFilename',
  'SimilarAudio',
  'Waveforms',
  'Subset',
  'Compare',
  'Tags',
  'FileTags',
  'InvalidPath',
  'Duration',
  'LongDuration',
  'Offline',
  'OfflineCopy',
  'OfflineFile',
  'Replace',
  'DualMono',
  'Silent',
  'TrimSilence',
  'Downsample',
  'Keep',
] as const;

export const pageCodes = ['NoConvert', 'NoTrim', 'NoDownsample'] as const;

export type BackendCode = (typeof backendCodes)[number];
export type PageCode = (typeof pageCodes)[number];
export type ReasonCode = BackendCode | PageCode;

// The reasons that relate a row to the kept copy of its group.
export const groupReasons: readonly string[] = ['Basic', 'Tags', 'SimilarFilename', 'Waveforms', 'SimilarAudio', 'Subset'];

export interface ResultRow {
  id: number;
  path: string;
  filename: string;
  // Reason codes; the page replaces the array (never edits it in place) when a check changes.
  algorithm: string[];
  channels: string | number;
  bitdepth: string | number;
  samplerate: string | number;
  duration: string | number;
  description: string;
  why?: string;
  value?: string;
  matches?: Record<string, number>;
  peak_db?: number;
  trim?: number[];
  downsample?: number[];
  [field: string]: unknown;
}

export type ResultGroup = ResultRow[];

// The kept row of a group of two or more rows, stored per row id.
export interface KeeperEntry {
  keeperId: number;
  keeperName: string;
}

// The preference values the Why texts quote, taken when the results are stored.
export interface WhyContext {
  matchCriteria: string[];
  tags: string[];
  autoselects: string[];
  minDur: number;
  maxDur: number;
  silentDb: number;
  compareName: string;
  compareMissing: boolean;
  threshold: number;
  find: string;
}

export interface RankedWith {
  order: string;
  search: 'database' | 'folders';
}

// The Metadata search fields that the model's previews read.
export interface MetadataFields {
  find: string;
  replace: string;
  column: string;
  case_sensitive: boolean;
  mark_dirty: boolean;
}

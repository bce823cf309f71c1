// What the table's computed cells show: the likeness, trim and peak columns with their
// tooltips, the header tooltips, the reason icons' tooltips, and how long texts are cut.
import type { ResultRow } from './types';
import { trimTotal, type Likeness } from './views';

export function trimCell(row: ResultRow): string {
  if (!row.trim) return '';
  const total = trimTotal(row);
  if (Math.round(total * 10) < 600) return `${total.toFixed(1)} s`;
  const whole = Math.round(total);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

// A file name cut in the middle: the head gives way (with "…") and the tail always shows, the
// extension and the last characters before it, so copies that differ only there tell apart.
export function middleCut(name: string, keep = 6): { head: string; tail: string } {
  const dot = name.lastIndexOf('.');
  const extension = dot > 0 && name.length - dot <= 6 ? name.length - dot : 0;
  const start = Math.max(0, name.length - extension - keep);
  // A name no longer than what the tail keeps, and a little more, is never cut.
  if (start <= 3) return { head: name, tail: '' };
  return { head: name.slice(0, start), tail: name.slice(start) };
}

export function peakCell(row: ResultRow): string {
  if (!row.algorithm.includes('Silent')) return '';
  return typeof row.peak_db === 'number' ? `${row.peak_db.toFixed(1)} dB` : '−∞';
}

// The "%" cell and its tooltip; `keeperShowsKeep` when the row is its group's keeper and that
// keeper carries matches.
export function similarityCell(likeness: Likeness | undefined, keeperShowsKeep: boolean): { text: string; title: string } {
  if (keeperShowsKeep) return { text: 'Keep', title: 'The kept file: the others are compared with it' };
  if (!likeness) return { text: '', title: '' };
  const title = `${likeness.percent}% alike to the kept file`;
  return likeness.direct
    ? { text: `${likeness.percent}%`, title }
    : { text: `~${likeness.percent}%`, title: `${title} (through another copy: these two weren't compared directly)` };
}

export const headerTitles: Record<string, string> = {
  channels: 'Channels',
  bitdepth: 'Bit depth',
  samplerate: 'Sample rate (Hz)',
  similarity: 'Similarity: how alike each file is to the kept file in its group. 100% is identical audio.',
  peak: "Each file's loudest moment. −∞: no signal at all.",
  trim: 'Silence each file would lose, head and tail together',
};

export const reasonIconTitles: Record<string, string> = {
  Keep: 'Keep',
  Basic: 'Duplicate Match',
  InvalidPath: 'Invalid Path',
  OfflineCopy: "Duplicate on a drive that isn't connected",
  OfflineFile: "On a drive that isn't connected",
  SimilarFilename: 'Duplicate Suffix',
  Tags: 'Duplicate contains Tag',
  FileTags: 'Filename contains tag',
  Waveforms: 'Waveform Match',
  Duration: 'Too short',
  LongDuration: 'Too long',
  Silent: 'Silent',
  TrimSilence: 'Silence to trim',
  Downsample: 'Downsample',
  Compare: 'Compare',
  SimilarAudio: 'Similar Audio',
  Subset: 'Audio Contained in Longer File',
  ExactPCM: 'Exact PCM Hash',
  DualMono: 'Dual Mono',
  Replace: 'Replace Metadata',
  Remove: 'Marked for Removal',
};

// The icons a row shows in the Why cell: a keeper only Keep, any other row one per code.
export function reasonIcons(row: ResultRow, isKeeper: boolean): { code: string; title: string }[] {
  if (isKeeper) return [{ code: 'Keep', title: 'Keep' }];
  return row.algorithm.filter((code) => code !== 'Keep').map((code) => ({ code, title: reasonIconTitles[code] ?? code }));
}

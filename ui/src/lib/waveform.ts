// The waveform panel's rules, pure: the trim request and load key of a row, the request counter
// that drops stale answers, the poll generations, the time ruler, the information lines and the
// reduction of a lane's buckets to one pixel column.
import type { Preferences } from './preferences';
import { trimSettings } from './processing';
import { rowFilePath } from './results/model';
import type { ResultRow } from './results/types';
import { groupingNumberFormat } from './numbers';

export interface TrimRequest {
  threshold_db: number;
  pad: number;
  gaps: boolean;
}

export interface WaveformLane {
  min: number[];
  max: number[];
}

export interface WaveformAnswer {
  seconds: number;
  sample_rate: number;
  channels: number;
  lanes: WaveformLane[];
  read_ms: number;
  trim: { cuts: [number, number][]; seconds_after: number; supported: boolean } | null;
}

export interface PlaybackStatus {
  path: string;
  seconds: number;
  playing: boolean;
}

export interface WaveformLoad {
  path: string;
  trim: TrimRequest | null;
  key: string;
}

// What the panel asks get_waveform for: a TrimSilence row carries the current Trim settings.
export function waveformLoad(row: ResultRow, prefs: Pick<Preferences, 'algorithms' | 'deep_mode'>): WaveformLoad {
  const path = rowFilePath(row);
  let trim: TrimRequest | null = null;
  if (row.algorithm.includes('TrimSilence')) {
    const { trimDb, trimPad, trimGaps } = trimSettings(prefs);
    trim = { threshold_db: trimDb, pad: trimPad, gaps: trimGaps };
  }
  return { path, trim, key: `${path}|${JSON.stringify(trim)}` };
}

// Numbers requests; an answer counts only while its number is the latest.
export function createCounter() {
  let latest = 0;
  return {
    next: () => ++latest,
    isLatest: (n: number) => n === latest,
    // Makes every number handed out so far stale.
    invalidate: () => void ++latest,
  };
}

const RULER_STEPS = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];

// The first step that spans at least 90 CSS pixels of the panel.
export function rulerStep(duration: number, widthCss: number): number {
  const seconds = duration > 0 ? duration : 1;
  for (const step of RULER_STEPS) if ((step / seconds) * widthCss >= 90) return step;
  return 3600;
}

export function rulerLabel(t: number, step: number): string {
  const decimals = step < 0.1 ? 2 : step < 1 ? 1 : 0;
  if (t < 60) return `${t.toFixed(decimals)}s`;
  const minutes = Math.floor(t / 60);
  const rest = t - minutes * 60;
  const width = decimals > 0 ? 3 + decimals : 2;
  return `${minutes}:${rest.toFixed(decimals).padStart(width, '0')}`;
}

// Minutes, a colon and the seconds with three decimals padded to six characters: 1:05.250.
export function formatLength(seconds: number): string {
  const minutes = Math.floor(seconds / 60);
  const rest = seconds - minutes * 60;
  return `${minutes}:${rest.toFixed(3).padStart(6, '0')}`;
}

function channelText(answer: WaveformAnswer): string {
  if (answer.channels === 1) return 'Mono';
  if (answer.channels === 2) return 'Stereo';
  return `${answer.channels} ch${answer.lanes.length === 1 ? ' (combined)' : ''}`;
}

export interface InfoText {
  text: string;
  title: string;
}

export function infoLine(answer: WaveformAnswer, locale?: string): InfoText {
  const rate = (answer.sample_rate / 1000).toLocaleString(locale);
  return {
    text: `${formatLength(answer.seconds)} · ${channelText(answer)} · ${rate} kHz`,
    title: answer.read_ms === 0 ? 'Already in memory' : `Read in ${groupingNumberFormat(locale).format(answer.read_ms)} ms`,
  };
}

// The trim line, or null when the answer has no trim part.
export function trimLine(answer: WaveformAnswer): InfoText | null {
  const trim = answer.trim;
  if (!trim) return null;
  const cuts = trim.cuts.length;
  const title = `Shaded: what processing will cut (${cuts} ${cuts === 1 ? 'cut' : 'cuts'}), found sample by sample with your current Trim settings`;
  if (!trim.supported) return { text: "Trim can't process this file type (WAV, AIFF and FLAC only)", title };
  if (cuts === 0) return { text: 'Nothing to trim when checked sample by sample', title };
  const removed = (answer.seconds - trim.seconds_after).toFixed(1);
  return { text: `Trim: ${formatLength(answer.seconds)} → ${formatLength(trim.seconds_after)} (−${removed} s)`, title };
}

export function errorText(error: unknown): string | null {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  if (text === 'cancelled') return null;
  if (text === 'offline') return 'File not found. Its drive may be offline.';
  return `Couldn't read this file: ${text}`;
}

// The lowest min and highest max of the buckets under pixel column x of w, or null when the
// column holds none.
export function columnExtent(lane: WaveformLane, x: number, w: number): { low: number; high: number } | null {
  const n = lane.min.length;
  const from = Math.floor((x * n) / w);
  const to = Math.max(from + 1, Math.floor(((x + 1) * n) / w));
  let low = Infinity;
  let high = -Infinity;
  for (let i = from; i < to && i < n; i++) {
    low = Math.min(low, lane.min[i]);
    high = Math.max(high, lane.max[i]);
  }
  return high < low ? null : { low, high };
}

// Where a click at `offsetX` of `width` puts the playhead.
export function clickSeconds(offsetX: number, width: number, seconds: number): number {
  const fraction = width > 0 ? Math.min(1, Math.max(0, offsetX / width)) : 0;
  return fraction * seconds;
}

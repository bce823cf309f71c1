// The Why column: one phrase per reason code of a row, the trim and downsample phrases, and the
// ordered cases that pick a row's Why text from its codes, its group's kept row and the
// preference values quoted at the time the results were stored.
import type { Preferences } from '../preferences';
import type { KeeperEntry, ResultGroup, ResultRow, WhyContext } from './types';
import { groupReasons } from './types';
import { runToEnd } from '../replyParser';
import { IdTable } from './rowIds';
import { groupsPerStep } from './views';

// The kept row of each group of two or more rows, found by row id: the group's first row
// carrying Keep, else its first row. Held in typed arrays, so that a million rows are indexed in
// a few milliseconds.
export class KeeperIndex {
  // Per row id, its group's number + 1 (0: a group of one row, or not indexed).
  private groupOf = new IdTable();
  private readonly keepers: ResultRow[] = [];
  private readonly entries: (KeeperEntry | undefined)[] = [];

  constructor(groups: readonly ResultGroup[] = []) {
    runToEnd(this.fill(groups));
  }

  // An index of the groups, made yielding between steps of groups.
  static *build(groups: readonly ResultGroup[]): Generator<void, KeeperIndex> {
    const index = new KeeperIndex();
    yield* index.fill(groups);
    return index;
  }

  private *fill(groups: readonly ResultGroup[]): Generator<void, void> {
    let largest = 0;
    for (const group of groups) for (let i = 0; i < group.length; i++) if (group[i].id > largest) largest = group[i].id;
    this.groupOf = new IdTable(largest);
    for (let g = 0; g < groups.length; g++) {
      if (g % groupsPerStep === groupsPerStep - 1) yield;
      const group = groups[g];
      if (group.length < 2) continue;
      let keeper = group[0];
      for (let i = 0; i < group.length; i++) {
        if (group[i].algorithm.indexOf('Keep') >= 0) {
          keeper = group[i];
          break;
        }
      }
      const number = this.keepers.push(keeper);
      for (let i = 0; i < group.length; i++) this.groupOf.set(group[i].id, number);
    }
    this.entries.length = this.keepers.length;
  }

  // Whether the row is in a group of two or more rows.
  grouped(row: Pick<ResultRow, 'id'>): boolean {
    return this.groupOf.get(row.id) !== 0;
  }

  of(row: Pick<ResultRow, 'id'>): KeeperEntry | undefined {
    const number = this.groupOf.get(row.id);
    if (number === 0) return undefined;
    const keeper = this.keepers[number - 1];
    return (this.entries[number - 1] ??= { keeperId: keeper.id, keeperName: keeper.filename });
  }
}

// The kept row of a whole group shown from `first` to `last` (inclusive), as the index gives it.
export function keeperInRows(rows: ArrayLike<ResultRow>, first: number, last: number): KeeperEntry | undefined {
  if (last <= first) return undefined;
  let keeper = rows[first];
  for (let i = first; i <= last; i++) {
    if (rows[i].algorithm.indexOf('Keep') >= 0) {
      keeper = rows[i];
      break;
    }
  }
  return { keeperId: keeper.id, keeperName: keeper.filename };
}

function algorithmLimit(prefs: Preferences, id: string, key: string, fallback: number): number {
  const entry = prefs.algorithms?.find((a) => a.id === id);
  const value = entry?.[key];
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

export function buildWhyContext(prefs: Preferences, compareTargetLabel: string | null, find: string): WhyContext {
  return {
    matchCriteria: [...(prefs.match_criteria ?? [])],
    tags: [...(prefs.tags ?? [])],
    autoselects: [...(prefs.autoselects ?? [])],
    minDur: algorithmLimit(prefs, 'duration', 'min_dur', 0.5),
    maxDur: algorithmLimit(prefs, 'longduration', 'max_dur', 600),
    silentDb: algorithmLimit(prefs, 'silent', 'silent_db', -60),
    compareName: compareTargetLabel || 'the other database',
    compareMissing: prefs.compare_mode === 'not_in_other',
    threshold: typeof prefs.similarity_threshold === 'number' ? prefs.similarity_threshold : 80,
    find,
  };
}

// "2.3 s" below a minute, else "1 min 15 s" (whole seconds).
export function trimLength(seconds: number): string {
  if (Math.round(seconds * 10) < 600) return `${seconds.toFixed(1)} s`;
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)} min ${whole % 60} s`;
}

export function trimText(row: Pick<ResultRow, 'trim'>): string {
  const [head = 0, tail = 0, gaps = 0] = row.trim ?? [];
  const parts: string[] = [];
  if (head > 0) parts.push(`${trimLength(head)} from the head`);
  if (tail > 0) parts.push(`${trimLength(tail)} from the tail`);
  if (gaps > 0) parts.push(`${trimLength(gaps)} of gaps`);
  return parts.length > 0 ? `Trim ${parts.join(' · ')}` : 'Trim';
}

// 96000 as "96k", 44100 as "44.1k".
export function rateText(hz: number): string {
  return `${Math.round(hz / 100) / 10}k`;
}

export function downsampleText(row: Pick<ResultRow, 'downsample' | 'samplerate'>): string {
  const [target = 0, highest = 0] = row.downsample ?? [];
  if (!target) return 'Downsample';
  const sound = highest > 16 ? `Sound up to ${Math.round(highest * 10) / 10} kHz` : 'Nothing above 16 kHz';
  return `${sound} · ${rateText(Number(row.samplerate) || 0)} → ${rateText(target)}`;
}

function stem(filename: string): string {
  const dot = filename.lastIndexOf('.');
  return dot > 0 ? filename.slice(0, dot) : filename;
}

function tagSuffix(row: ResultRow, ctx: WhyContext): string {
  const name = stem(row.filename);
  const tag = ctx.tags.find((t) => t !== '' && name.includes(t));
  return tag ? ` (${tag})` : '';
}

function fileTagWord(row: ResultRow, ctx: WhyContext): string | undefined {
  const words = ctx.autoselects.filter((w) => w !== '');
  const name = row.filename.toLowerCase();
  const full = `${row.path}/${row.filename}`.toLowerCase();
  return words.find((w) => name.includes(w.toLowerCase())) ?? words.find((w) => full.includes(w.toLowerCase()));
}

function silentText(row: ResultRow, ctx: WhyContext): string {
  if (typeof row.peak_db !== 'number') return 'Silent (no signal)';
  const peak = row.peak_db.toFixed(1);
  if (ctx.silentDb <= -150) return `Silent (peak ${peak} dB)`;
  return `Quieter than ${ctx.silentDb} dB (peak ${peak} dB)`;
}

function reasonPhrase(code: string, row: ResultRow, keeper: KeeperEntry | undefined, ctx: WhyContext): string {
  const k = keeper ? ` ${keeper.keeperName}` : '';
  switch (code) {
    case 'Basic':
      if (!keeper) return 'Duplicate';
      return ctx.matchCriteria.length > 0 ? `Duplicate of${k} (same ${ctx.matchCriteria.join(', ')})` : `Duplicate of${k}`;
    case 'Tags':
      return (keeper ? `AudioSuite copy of${k}` : 'AudioSuite copy') + tagSuffix(row, ctx);
    case 'SimilarFilename':
      return keeper ? `Duplicate suffix of${k}` : 'Duplicate suffix';
    case 'FileTags': {
      const word = fileTagWord(row, ctx);
      return word ? `Name contains “${word}”` : 'Name contains a filename tag';
    }
    case 'Duration':
      return `Shorter than ${ctx.minDur} s`;
    case 'LongDuration':
      return `Longer than ${ctx.maxDur} s`;
    case 'TrimSilence':
      return trimText(row);
    case 'Downsample':
      return downsampleText(row);
    case 'Silent':
      return silentText(row, ctx);
    case 'InvalidPath':
      return 'File not found';
    case 'OfflineFile':
      return "On a drive that isn't connected";
    case 'OfflineCopy':
      return keeper ? `Duplicate of${k} (drive not connected)` : "Duplicate on a drive that isn't connected";
    case 'Waveforms':
      return keeper ? `Same audio as${k}` : 'Same audio';
    case 'SimilarAudio':
      return keeper ? `Sounds like${k} (≥${ctx.threshold}%)` : `Similar audio (≥${ctx.threshold}%)`;
    case 'Subset':
      return keeper ? `Clip of${k}` : 'Clip of a longer file';
    case 'Compare':
      return ctx.compareMissing ? `Not in ${ctx.compareName}` : `Found in ${ctx.compareName}`;
    case 'DualMono':
      return 'Dual mono: one channel adds nothing';
    case 'Replace':
      return ctx.find ? `Contains “${ctx.find}”` : 'Metadata match';
    default:
      return '';
  }
}

// One phrase per reason code of the row, in the row's order; codes without a phrase add nothing.
export function reasonTexts(row: ResultRow, keeper: KeeperEntry | undefined, ctx: WhyContext, skipGroupReasons = false): string[] {
  const phrases: string[] = [];
  for (const code of row.algorithm) {
    if (skipGroupReasons && groupReasons.includes(code)) continue;
    const phrase = reasonPhrase(code, row, keeper, ctx);
    if (phrase) phrases.push(phrase);
  }
  return phrases;
}

// A kept row left alone in its group while it still names the group's reasons: the copies it
// was kept over are gone (processing removed them), so it reads as kept, not as a duplicate.
export function copiesGone(row: ResultRow, keeper: KeeperEntry | undefined): boolean {
  return !keeper && row.algorithm.includes('Keep') && row.algorithm.some((code) => groupReasons.includes(code));
}

export function whyText(row: ResultRow, keeper: KeeperEntry | undefined, ctx: WhyContext): string {
  const has = (code: string) => row.algorithm.includes(code);
  if (has('Keep')) {
    if (has('TrimSilence')) return has('NoTrim') ? 'Silence to trim · left as it is' : trimText(row);
    if (has('Downsample')) return has('NoDownsample') ? `${downsampleText(row)} · left as it is` : downsampleText(row);
    if (has('DualMono')) return has('NoConvert') ? 'Dual mono · left as it is' : 'Dual mono: one channel adds nothing · convert to mono';
    if (has('OfflineFile') || has('OfflineCopy')) return 'Drive not connected: connect it and search again';
    if (keeper) {
      if (keeper.keeperId === row.id) return row.why || (has('Subset') ? 'Full-length file' : 'First in group');
      return row.why || 'Also kept';
    }
    return copiesGone(row, keeper) ? 'Kept: its copies were removed' : '';
  }
  if (keeper && keeper.keeperId === row.id) return 'Marked by you';
  if (has('OfflineCopy')) return row.why ? `${row.why} · drive not connected` : reasonTexts(row, keeper, ctx).join(' · ');
  const parts = row.why && !has('OfflineFile') ? [row.why, ...reasonTexts(row, keeper, ctx, true)] : reasonTexts(row, keeper, ctx);
  return parts.length > 0 ? parts.join(' · ') : 'Marked by you';
}

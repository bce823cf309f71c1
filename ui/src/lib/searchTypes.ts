// The page's search model: the search types and their modes, the cards of the Search window,
// which checks belong to which type, the summary and hint texts of the chosen search, and the
// `enabled` and `pref` arguments of the `search` command built from the preferences record.
// Pure: reads a preferences record, never the stores.
import type { Algorithm, Preferences } from './preferences';
import { sqliteUrl } from './sqliteUrl';

export type SearchType = 'duplicates' | 'audio' | 'cleanup' | 'metadata' | 'compare';

export interface SearchTypeInfo {
  id: SearchType;
  label: string;
  blurb: string;
  detail: string;
}

export const searchTypes: SearchTypeInfo[] = [
  {
    id: 'duplicates',
    label: 'Duplicates',
    blurb: 'Records whose filename and other match criteria are the same',
    detail:
      'Fast. Groups records by filename, duration and the other match criteria, plus suffixed copies (.1, copy 2) and AudioSuite renders.',
  },
  {
    id: 'audio',
    label: 'Similarity',
    blurb: 'Files that sound the same',
    detail: 'Reads the audio. Finds identical and processed copies, and clips inside longer files.',
  },
  {
    id: 'cleanup',
    label: 'Cleanup',
    blurb: 'Files to clear out on their own',
    detail: 'Tidies up your database: missing files, files too short or too long, dual mono, dead air, and extra silence.',
  },
  {
    id: 'metadata',
    label: 'Metadata',
    blurb: 'Find and replace text in a metadata field',
    detail:
      'Finds records containing some text in one field, like Description or Category, so you can replace it across all of them.',
  },
  {
    id: 'compare',
    label: 'Compare',
    blurb: 'Records already in another database or folder',
    detail:
      'Marks records that also exist in another Soundminer database or set of folders you choose, or that are missing from it.',
  },
];

export interface SearchTypeGroup extends SearchTypeInfo {
  types: SearchType[];
}

export const searchTypeGroups: SearchTypeGroup[] = searchTypes
  .filter((type) => type.id !== 'audio')
  .map((type) =>
    type.id === 'duplicates'
      ? {
          ...type,
          types: ['duplicates', 'audio'] as SearchType[],
          blurb: 'Copies of the same sound',
          detail: 'Finds copies of the same sound across your database, keeps the best one by your Keep Order, and clears out the rest.',
        }
      : { ...type, types: [type.id] },
  );

export interface SearchCard {
  id: string;
  type: SearchType;
  deep?: boolean;
  label: string;
  blurb: string;
}

export const searchCards: SearchCard[] = [
  { id: 'duplicates', type: 'duplicates', label: 'Duplicates', blurb: 'Records whose filename and other match criteria are the same' },
  { id: 'audio', type: 'audio', deep: true, label: 'Similarity', blurb: 'Reads the audio: identical, processed and clipped copies' },
  { id: 'cleanup', type: 'cleanup', deep: false, label: 'Cleanup', blurb: 'Missing files, too short or long, names with text you choose. Instant.' },
  { id: 'deepclean', type: 'cleanup', deep: true, label: 'Deep Clean', blurb: 'Reads the audio: dual mono, dead air, silence to trim' },
  { id: 'metadata', type: 'metadata', label: 'Metadata', blurb: 'Find and replace text in a metadata field' },
  { id: 'compare', type: 'compare', label: 'Compare', blurb: 'Records already in another database or folder' },
];

export interface ModeInfo {
  id: string;
  label: string;
  blurb: string;
}

export const similarityModes: ModeInfo[] = [
  { id: 'exact', label: 'Exact', blurb: 'Identical audio, even in another file format or with other metadata' },
  { id: 'similar', label: 'Similar', blurb: 'Processed copies: EQ, compression, limiting' },
  { id: 'subset', label: 'Subset', blurb: 'Clips contained in longer files, plus identical copies' },
];

export const deepCleanModes: ModeInfo[] = [
  { id: 'dual_mono', label: 'Dual Mono', blurb: 'Stereo files with two identical channels, or one silent side' },
  { id: 'dead_air', label: 'Dead Air', blurb: 'Files without usable audio: nothing louder than the level' },
  {
    id: 'trim',
    label: 'Trim',
    blurb: 'Silence at the head and tail (Ends), or also between sounds (Gaps), shortened to the padding',
  },
  {
    id: 'downsample',
    label: 'Downsample',
    blurb: 'Downsample audio files to the lowest sample rate that still preserves all their audio content',
  },
];

export const searchTypeAlgorithms: Record<SearchType, string[]> = {
  duplicates: ['basic', 'filename', 'audiosuite'],
  audio: ['waveform'],
  compare: ['dbcompare'],
  cleanup: ['invalidpath', 'duration', 'longduration', 'filetags', 'dual_mono', 'silent', 'trim', 'downsample'],
  metadata: [],
};

export interface SettingsPageLink {
  page: string;
  label: string;
}

export const searchTypeSettingsPage: Record<SearchType, SettingsPageLink> = {
  duplicates: { page: 'preservationOrder', label: 'Keep Order' },
  audio: { page: 'audioData', label: 'Saved Audio Data' },
  compare: { page: 'matchCriteria', label: 'Matching' },
  cleanup: { page: 'safeFolders', label: 'Always Safe' },
  metadata: { page: 'safeFolders', label: 'Always Safe' },
};

const descriptions: Record<string, string> = {
  basic: 'Finds duplicates by comparing Match Criteria set in Preferences.',
  filename: 'Endings added to copies are ignored: Door.1, Door.01, Door.M and "Door copy 2" count as Door',
  audiosuite:
    'Pro Tools AudioSuite tags (-PiSh_, -RVRS_ …) are ignored, so a rendered file counts as its original. Edit the tags in Preferences',
  duration: 'Files shorter than this are marked for removal.',
  longduration: 'Files longer than this are marked for removal.',
  trim: 'Files with more silence at the head or tail than the padding. Processing trims them to the padding, with a short fade at each cut. WAV, AIFF and FLAC.',
  silent:
    'Files whose loudest moment is quieter than this level are marked for removal. At −∞, only files with no signal at all. A single sound surrounded by silence is never marked.',
  waveform: 'Compares audio waveform patterns to find similar sounds.  This may take a while.',
  dbcompare: 'Compares against another database or folders.',
  invalidpath: "Records whose audio file can't be found on disk are marked for removal.",
  filetags: 'Files whose name contains any of this text are marked for removal. Separate entries with commas.',
  dual_mono:
    'Files where all channels contain identical audio will be identified.  User can choose to remove extra channels in results panel.',
};

export function algorithmDescription(id: string): string {
  return descriptions[id] ?? 'No description available';
}

type PrefsLike = Partial<Preferences> & { algorithms?: Algorithm[] };

function entry(algorithms: Algorithm[] | undefined, id: string): Algorithm | undefined {
  return algorithms?.find((a) => a && a.id === id);
}

function limit<T>(algorithms: Algorithm[] | undefined, id: string, key: string, fallback: T): T {
  const value = entry(algorithms, id)?.[key];
  return value === undefined || value === null ? fallback : (value as T);
}

export function currentSearchCard(prefs: PrefsLike): SearchCard {
  const type = prefs.search_type ?? 'duplicates';
  const id = type === 'cleanup' && prefs.cleanup_mode === 'deep' ? 'deepclean' : type;
  return searchCards.find((card) => card.id === id) ?? searchCards[0];
}

// The fields a card choice stores, in order.
export function cardChoice(card: SearchCard): [keyof Preferences, string][] {
  const fields: [keyof Preferences, string][] = [['search_type', card.type]];
  if (card.type === 'cleanup') fields.push(['cleanup_mode', card.deep ? 'deep' : 'basic']);
  return fields;
}

export function toggledAlgorithms(algorithms: Algorithm[], id: string): Algorithm[] {
  return algorithms.map((a) => (a.id === id ? { ...a, enabled: !a.enabled } : a));
}

export function isRealDatabaseUrl(url: unknown): boolean {
  if (typeof url !== 'string' || url === '') return false;
  return ![sqliteUrl(''), sqliteUrl('null'), sqliteUrl('undefined')].includes(url);
}

function lastPathPart(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, '');
  return trimmed.slice(Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\')) + 1);
}

export function compareTargetLabel(algorithms: Algorithm[] | undefined): string {
  const compare = entry(algorithms, 'dbcompare');
  const folders = Array.isArray(compare?.folders) ? (compare.folders as string[]) : [];
  if (folders.length === 1) return lastPathPart(folders[0]);
  if (folders.length === 2) return `${lastPathPart(folders[0])} and ${lastPathPart(folders[1])}`;
  if (folders.length > 2) return `${lastPathPart(folders[0])} and ${folders.length - 1} more folders`;
  if (isRealDatabaseUrl(compare?.db)) return lastPathPart(String(compare!.db)).replace(/\.sqlite$/i, '');
  return '';
}

// A Deep Clean always has its mode's check to run; a Basic Cleanup needs a switch on.
export function canRunSearchType(type: string | undefined, algorithms: Algorithm[] | undefined, cleanupMode?: string): boolean {
  if (type === 'audio' || type === 'duplicates') return true;
  if (type === 'cleanup' && cleanupMode === 'deep') return true;
  if (type === 'compare') {
    const compare = entry(algorithms, 'dbcompare');
    const folders = Array.isArray(compare?.folders) ? (compare.folders as unknown[]) : [];
    return (typeof compare?.db === 'string' && compare.db !== '') || folders.length > 0;
  }
  if (type === 'cleanup' || type === 'metadata') {
    const ids = searchTypeAlgorithms[type];
    return (algorithms ?? []).some((a) => a && a.enabled && ids.includes(a.id));
  }
  return false;
}

// The checks of a Basic Cleanup; Deep Clean runs the one its mode names.
const basicCleanupChecks = ['invalidpath', 'duration', 'longduration', 'filetags'];

// A Basic Cleanup with none of its checks ticked: a search would look for nothing.
export function nothingTicked(prefs: PrefsLike): boolean {
  return prefs.search_type === 'cleanup' && prefs.cleanup_mode !== 'deep' && !basicCleanupChecks.some((id) => isOn(prefs.algorithms, id));
}

export type SearchSwitches = Record<string, boolean | number | string | string[]>;

export interface SearchModes {
  type?: string;
  audioMode?: string;
  compareMode?: string;
  cleanupMode?: string;
  deepMode?: string;
}

export function applySearchType(switches: SearchSwitches, algorithms: Algorithm[], modes: SearchModes): SearchSwitches {
  const out = { ...switches };
  const type = (modes.type ?? 'duplicates') as SearchType;
  out.compare_missing = modes.compareMode === 'not_in_other';
  const allowed = searchTypeAlgorithms[type] ?? [];
  for (const a of algorithms) if (a && !allowed.includes(a.id)) out[a.id] = false;
  if (type === 'duplicates') out.basic = true;
  if (type === 'audio') {
    const mode = modes.audioMode ?? 'exact';
    if (!['dual_mono', 'silent', 'trim'].includes(mode)) out.waveform = true;
  }
  if (type === 'cleanup') {
    const deep = modes.cleanupMode === 'deep';
    if (deep) for (const id of basicCleanupChecks) out[id] = false;
    const mode = modes.deepMode ?? 'dual_mono';
    out.dual_mono = deep && mode === 'dual_mono';
    out.silent = deep && mode === 'dead_air';
    out.trim = deep && mode.startsWith('trim');
    if (out.trim && (mode === 'trim_ends' || mode === 'trim_gaps')) out.trim_gaps = mode === 'trim_gaps';
    out.downsample = deep && mode === 'downsample';
  }
  return out;
}

export function buildSearchSwitches(prefs: PrefsLike): SearchSwitches {
  const algorithms = prefs.algorithms ?? [];
  let switches: SearchSwitches = {};
  for (const a of algorithms) {
    if (!a || typeof a.id !== 'string') continue;
    switches[a.id] = Boolean(a.enabled);
    if (a.id === 'duration') switches.min_dur = (a.min_dur as number | undefined) ?? 0;
    if (a.id === 'longduration') switches.max_dur = (a.max_dur as number | undefined) ?? 600;
    if (a.id === 'silent') switches.silent_db = (a.silent_db as number | undefined) ?? -60;
    if (a.id === 'downsample') switches.downsample_level = (a.downsample_level as number | undefined) ?? -80;
    if (a.id === 'trim') {
      switches.trim_pad = (a.trim_pad as number | undefined) ?? 0.5;
      switches.trim_gaps = Boolean(a.trim_gaps);
    }
    if (a.id === 'dbcompare') {
      switches.compare_db = isRealDatabaseUrl(a.db) ? String(a.db) : '';
      switches.compare_folders = Array.isArray(a.folders) ? (a.folders as string[]).map(String) : [];
    }
  }
  switches = applySearchType(switches, algorithms, {
    type: prefs.search_type,
    audioMode: prefs.audio_mode,
    compareMode: prefs.compare_mode,
    cleanupMode: prefs.cleanup_mode,
    deepMode: prefs.deep_mode,
  });
  if (switches.basic === false) switches.audiosuite = false;
  return switches;
}

export function searchPreferences<T extends PrefsLike>(prefs: T): T {
  const mode = prefs.audio_mode ?? 'exact';
  if (mode === 'similar') return { ...prefs, waveform_search_type: 'Similar', subset_search: false };
  if (mode === 'subset') return { ...prefs, waveform_search_type: 'Subset', subset_search: true };
  return { ...prefs, waveform_search_type: 'Exact', subset_search: false };
}

export interface MetadataFields {
  find?: string;
  column?: string;
}

function silenceText(level: number): string {
  return level <= -150 ? 'digital silence' : `below ${level} dB`;
}

function isOn(algorithms: Algorithm[] | undefined, id: string): boolean {
  return Boolean(entry(algorithms, id)?.enabled);
}

export function searchSummary(prefs: PrefsLike, metadata: MetadataFields = {}): string {
  const type = prefs.search_type ?? 'duplicates';
  const algorithms = prefs.algorithms;
  if (type === 'duplicates') {
    const parts = [`Match on ${(prefs.match_criteria ?? []).join(' + ')}`];
    if (isOn(algorithms, 'filename')) parts.push('Common Duplicate Suffixes');
    if (isOn(algorithms, 'audiosuite')) parts.push('AudioSuite tags');
    return parts.join(' · ');
  }
  if (type === 'cleanup' && prefs.cleanup_mode === 'deep') {
    const level = limit(algorithms, 'silent', 'silent_db', -60);
    const mode = prefs.deep_mode;
    if (mode === 'dead_air') return `Deep · Dead Air ${silenceText(level)}`;
    if (mode === 'trim' || mode === 'trim_ends' || mode === 'trim_gaps') {
      const gaps = Boolean(entry(algorithms, 'trim')?.trim_gaps);
      return `Deep · Trim ${gaps ? 'Gaps' : 'Ends'} · ${silenceText(level)} · keep ${limit(algorithms, 'trim', 'trim_pad', 0.5)} s`;
    }
    if (mode === 'downsample') return `Deep · Downsample · threshold ${limit(algorithms, 'downsample', 'downsample_level', -80)} dB`;
    return 'Deep · Dual Mono';
  }
  if (type === 'cleanup') {
    const parts: string[] = [];
    if (isOn(algorithms, 'invalidpath')) parts.push('Missing files');
    if (isOn(algorithms, 'duration')) parts.push(`Under ${limit(algorithms, 'duration', 'min_dur', 0)} s`);
    if (isOn(algorithms, 'longduration')) parts.push(`Over ${limit(algorithms, 'longduration', 'max_dur', 600)} s`);
    if (isOn(algorithms, 'filetags')) {
      const words = prefs.autoselects ?? [];
      parts.push(`Name contains ${words.length ? words.join(', ') : '…'}`);
    }
    return parts.length ? parts.join(' · ') : 'Nothing selected';
  }
  if (type === 'audio') {
    if (prefs.audio_mode === 'similar')
      return `Similar · at least ${prefs.similarity_threshold}% alike · ${prefs.similar_careful ? 'Careful' : 'Fast'}`;
    return similarityModes.find((m) => m.id === prefs.audio_mode && m.id !== 'similar')?.label ?? 'Exact';
  }
  if (type === 'compare') {
    const label = compareTargetLabel(algorithms);
    if (!label) return 'Nothing chosen to compare against';
    return prefs.compare_mode === 'not_in_other' ? `Not in ${label}` : `Found in ${label}`;
  }
  return metadata.find ? `“${metadata.find}” in ${metadata.column}` : 'Nothing to find yet';
}

export function searchHint(prefs: PrefsLike): [string, string] {
  const type = prefs.search_type ?? 'duplicates';
  const algorithms = prefs.algorithms;
  if (type === 'duplicates') {
    const line1 = 'Your Keep Order picks which copy stays in each group.';
    if (!isOn(algorithms, 'filename')) return [line1, 'Turn on Common Duplicate Suffixes to also catch Door.1.wav and Door copy 2.wav.'];
    if (!isOn(algorithms, 'audiosuite')) return [line1, 'Turn on AudioSuite Tags to also catch Pro Tools renders like Door-RVRS_01.wav.'];
    return [line1, 'Copies saved under a different name need Deep.'];
  }
  if (type === 'audio') {
    const mode = prefs.audio_mode ?? 'exact';
    if (mode === 'exact')
      return [
        'Exact finds identical audio only.',
        'For copies converted to another bit depth, sample rate or MP3, or changed in level, use Similar at 95%.',
      ];
    if (mode === 'similar')
      return [
        'Find copies of the same sound after EQ, compression, or format changes.',
        prefs.similar_careful ? 'Careful will find more matches than Fast.' : 'Fast is about 5 times faster than Careful.',
      ];
    if (mode === 'subset') return ['Finds clips of at least a second cut from longer files, plus identical copies.', 'The longer file is always the one kept.'];
    return ['', ''];
  }
  if (type === 'compare') {
    const target = compareTargetLabel(algorithms) || 'the other database';
    const criteria = (prefs.match_criteria ?? []).join(' + ');
    const line1 =
      prefs.compare_mode === 'not_in_other'
        ? `Marks records here that aren't in ${target}, matched on ${criteria}.`
        : `Marks records here that are also in ${target}, matched on ${criteria}.`;
    return [line1, `Nothing in ${target} is ever changed.`];
  }
  if (type === 'cleanup' && prefs.cleanup_mode === 'deep') {
    const level = limit(algorithms, 'silent', 'silent_db', -60);
    const mode = prefs.deep_mode;
    if (mode === 'dead_air')
      return level > -60
        ? ['Warning: above −60 dB, very quiet room tone and ambiences can be marked.', 'Check the loudest results at the top before processing.']
        : ["Finds files without usable audio, judged by each file's loudest moment.", 'Requires audio fingerprints.'];
    if (mode === 'downsample')
      return limit(algorithms, 'downsample', 'downsample_level', -80) > -80
        ? ['Warning: above −80 dB, quiet ultrasonic recordings (bats, insects) can be downsampled.', 'Check your results before processing.']
        : ['Downsample audio files to the lowest sample rate that still preserves all their audio content.', 'Requires audio fingerprints.'];
    if (mode === 'trim' || mode === 'trim_ends' || mode === 'trim_gaps') {
      if (level > -60)
        return [
          'Warning: above −60 dB, ambiences are likely to be cut down a lot, though it can suit sound effects.',
          'Either way, always check your results before processing.',
        ];
      return entry(algorithms, 'trim')?.trim_gaps
        ? ['Shortens silence at the head, the tail and between sounds to the padding, with a short fade at each cut.', 'Requires audio fingerprints.']
        : ['Trims silence at the head and tail to the padding, with a short fade at each cut.', 'Requires audio fingerprints.'];
    }
    return ['Finds stereo files whose two channels carry the same audio, or one side silent.', 'Processing converts them to mono. Requires audio fingerprints.'];
  }
  if (nothingTicked(prefs))
    return ['Warning: nothing is ticked, so there is nothing to search for.', 'Tick Missing files, Shorter than, Longer than or Name contains.'];
  if (type === 'cleanup')
    return [
      'Add folders or files you never want touched to Always Safe.',
      isOn(algorithms, 'invalidpath') ? 'Files on disconnected drives are never marked as missing.' : '',
    ];
  return ['Finds the text anywhere in the chosen field, like Description or Category.', 'Nothing changes until you review and process the results.'];
}

// "Name contains": comma-separated entries, trimmed, empty ones dropped, duplicates removed.
export function parseNameWords(text: string): string[] {
  return [...new Set(text.split(',').map((word) => word.trim()).filter((word) => word !== ''))];
}

// The silence slider's leftmost position stands for digital silence.
export const silenceSliderMin = -121;
export const digitalSilenceDb = -150;

export function silenceFromSlider(position: number): number {
  return position <= silenceSliderMin ? digitalSilenceDb : position;
}

export function sliderFromSilence(level: number): number {
  return level <= silenceSliderMin ? silenceSliderMin : Math.min(-40, level);
}

export function silenceLabel(level: number): string {
  return level <= silenceSliderMin ? '−∞ (silent)' : `${level} dB`;
}

// "Longer than" is edited in minutes and stored in whole seconds.
export function maxDurationMinutes(seconds: number): number {
  return Math.round((seconds / 60) * 100) / 100;
}

export function maxDurationSeconds(minutes: number): number {
  return Math.round(minutes * 60);
}

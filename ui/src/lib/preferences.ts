// The preferences record (local-storage key "preferencesInfo", version 3): its defaults, the load
// rule, the search-mode migration and inference, the repair, the algorithm merge, the one write
// path updatePreference, the field setters, the safety-copy rule and the Always Safe list rules.
import { sqlitePrefix } from './sqliteUrl';
import { persistentStore, type KeyValueStorage, type Logger, type StorageEventSource, type Writable } from './store';

export type FileAction = 'Keep' | 'Archive' | 'Trash' | 'Delete';

export interface PreservationRule {
  column: string;
  operator: string;
  variable: string;
}

export interface Algorithm {
  id: string;
  name: string;
  enabled: boolean;
  [limit: string]: unknown;
}

export interface Colors {
  primaryBg: string;
  secondaryBg: string;
  textColor: string;
  topbarColor: string;
  accentColor: string;
  hoverColor: string;
  warningColor: string;
  warningHover: string;
  inactiveColor: string;
}

export interface Preferences {
  version: number;
  match_criteria: string[];
  ignore_filetype: boolean;
  safety_db: boolean;
  safety_db_tag: string;
  erase_files: FileAction;
  dual_mono_originals: Exclude<FileAction, 'Keep'>;
  trim_originals: Exclude<FileAction, 'Keep'>;
  downsample_originals: Exclude<FileAction, 'Keep'>;
  archive_folder: string;
  strip_dual_mono: boolean;
  autoselects: string[];
  waveform_search_type: 'Exact' | 'Similar' | 'Subset';
  similarity_threshold: number;
  fetch_waveforms: boolean;
  subset_search: boolean;
  similar_careful: boolean;
  search_type: 'duplicates' | 'audio' | 'cleanup' | 'metadata' | 'compare';
  audio_mode: string;
  cleanup_mode: 'basic' | 'deep';
  deep_mode: string;
  compare_mode: 'in_other' | 'not_in_other';
  show_options_bar: boolean;
  firstOpen: boolean;
  showToolbars: boolean;
  algorithms: Algorithm[];
  batch_size: number;
  save_seconds: number;
  fontSize: number;
  safe_folders: string[];
  safe_playlists: boolean;
  preservation_order: PreservationRule[];
  tags: string[];
  columns: string[];
  colors: Colors;
  [field: string]: unknown;
}

export const defaultAlgorithms: Algorithm[] = [
  { id: 'basic', name: 'Duplicate Search', enabled: true },
  { id: 'filename', name: 'Common Duplicate Suffixes', enabled: false },
  { id: 'audiosuite', name: 'Audiosuite Tags', enabled: false },
  { id: 'waveform', name: 'Audio Content Comparison', enabled: false, db: null },
  { id: 'dual_mono', name: 'Dual Mono Check', enabled: false },
  { id: 'filetags', name: 'Filename Contains Tag', enabled: false },
  { id: 'invalidpath', name: 'Invalid Files', enabled: false },
  { id: 'duration', name: 'Minimum Duration', enabled: false, min_dur: 0.5 },
  { id: 'longduration', name: 'Maximum Duration', enabled: false, max_dur: 600 },
  { id: 'silent', name: 'Silent Files', enabled: false, silent_db: -60 },
  { id: 'trim', name: 'Trim Silence', enabled: false, trim_pad: 0.5, trim_gaps: false },
  { id: 'downsample', name: 'Downsample', enabled: false, downsample_level: -80 },
  { id: 'dbcompare', name: 'Compare', enabled: false },
];

const rule = (column: string, operator: string, variable = ''): PreservationRule => ({ column, operator, variable });

export const defaultPreservationOrder: PreservationRule[] = [
  rule('Description', 'IsNotEmpty'),
  rule('Pathname', 'DoesNotContain', 'Audio Files'),
  rule('Pathname', 'Contains', 'LIBRARIES'),
  rule('Pathname', 'Contains', 'LIBRARY'),
  rule('Pathname', 'Contains', '/LIBRARY'),
  rule('Pathname', 'Contains', 'LIBRARY/'),
  rule('Duration', 'Largest'),
  rule('Channels', 'Largest'),
  rule('Channels', 'Interleaved'),
  rule('SampleRate', 'Largest'),
  rule('BitDepth', 'Largest'),
  rule('BWDate', 'Smallest'),
  rule('ChannelLayout', 'Contains', 'M/S'),
  rule('ixmlTrackLayout', 'Contains', 'M (1),S (2)'),
  rule('Pathname', 'Contains', '/MS'),
  rule('ScannedDate', 'Smallest'),
];

export const defaultTags: string[] = [
  '-1eqa_', '-6030_', '-7eqa_', '-A2sA_', '-A44m_', '-A44s_', '-Alt7S_', '-ASMA_', '-AVrP_', '-AVrT_', '-AVSt_',
  '-Altvrb8_', '-DUPL_', '-DVerb_', '-GAIN_', '-Gain_', '-M2DN_', '-NORM_', '-NYCT_', '-PiSh_', '-PnT2_',
  '-PnTPro_', '-ProQ2_', '-PSh_', '-RVRS_', '-RX7Cnct_', '-spce_', '-TCEX_', '-TiSh_', '-TmShft_', '-VariFi_',
  '-VlhllVV_', '-VSPD_', '-VitmnMn_', '-VtmnStr_', '-X2mA_', '-X2sA_', '-XForm_', '-Z2N5_', '-Z2S5_', '-Z4n2_',
  '-ZXN5_',
];

export const defaultColumns: string[] = [
  'AudioFileType', 'AuditionLevel', 'BWDate', 'BWDescription', 'BWOriginator', 'BWOriginatorRef', 'BWTime',
  'BWTimeStamp', 'BitDepth', 'Brightness', 'CatID', 'Category', 'CategoryFull', 'Category_en', 'ChannelLayout',
  'Channels', 'CreationDate', 'Description', 'Description_en', 'Designer', 'DesignerInitials', 'Duration',
  'EntryDate', 'Era', 'FXName', 'FilePath', 'Filename', 'GPSAlt', 'GPSLat', 'GPSLon', 'Index', 'Keywords',
  'LibrarianOnly', 'Library', 'Location', 'LongID', 'Manufacturer', 'MicPerspective', 'Microphone',
  'ModificationDate', 'Notes', 'OpenTier', 'Pathname', 'Popularity', 'Rating', 'RecMedium', 'RecType',
  'ReleaseDate', 'SampleRate', 'ScannedDate', 'Scene', 'ShortID', 'Show', 'ShowCategory', 'ShowDescription',
  'ShowFXName', 'ShowFilename', 'ShowLongID', 'ShowNotes', 'ShowSubCategory', 'SoundDesignerOnly', 'Source',
  'SubCategory', 'SubCategory_en', 'Take', 'Tape', 'TotalFrames', 'TouchedDate', 'Track', 'TrackTitle', 'URL',
  'Ultrasonics', 'UserCategory', 'UserComments', 'VendorCategory', 'Volume', 'ixmlCurrentSpeed', 'ixmlFileUID',
  'ixmlMasterSpeed', 'ixmlNote', 'ixmlOriginalFilename', 'ixmlParentFilename', 'ixmlParentUID', 'ixmlProject',
  'ixmlSpeedNote', 'ixmlTimeCodeFlag', 'ixmlTimeCodeRate', 'ixmlTrackLayout', 'recid',
];

export const defaultColors: Colors = {
  primaryBg: '#0E1013',
  secondaryBg: '#1B1E23',
  textColor: '#E8EAF0',
  topbarColor: '#0B0D10',
  accentColor: '#FFC629',
  hoverColor: '#FFD966',
  warningColor: '#C62828',
  warningHover: '#E5484D',
  inactiveColor: '#8B93A1',
};

const clone = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

export function defaultPreferences(): Preferences {
  return {
    version: 3,
    match_criteria: ['Filename', 'Channels', 'Duration'],
    ignore_filetype: false,
    safety_db: true,
    safety_db_tag: 'thinned',
    erase_files: 'Keep',
    dual_mono_originals: 'Trash',
    trim_originals: 'Trash',
    downsample_originals: 'Trash',
    archive_folder: 'Archive Folder',
    strip_dual_mono: false,
    autoselects: [],
    waveform_search_type: 'Exact',
    similarity_threshold: 80,
    fetch_waveforms: true,
    subset_search: false,
    similar_careful: false,
    search_type: 'duplicates',
    audio_mode: 'exact',
    cleanup_mode: 'basic',
    deep_mode: 'dual_mono',
    compare_mode: 'in_other',
    show_options_bar: true,
    firstOpen: true,
    showToolbars: true,
    algorithms: clone(defaultAlgorithms),
    batch_size: 1000,
    save_seconds: 30,
    fontSize: 16,
    safe_folders: [],
    safe_playlists: true,
    preservation_order: clone(defaultPreservationOrder),
    tags: [...defaultTags],
    columns: [...defaultColumns],
    colors: { ...defaultColors },
  };
}

type Record_ = Record<string, unknown>;

function isEnabled(algorithms: unknown, id: string): boolean {
  return Array.isArray(algorithms) && algorithms.some((a) => a && (a as Algorithm).id === id && (a as Algorithm).enabled);
}

// Older records kept trim and the dual-mono/silent checks under other modes.
export function migrateSearchModes<T extends Record_>(record: T): T {
  let out: Record_ = record;
  if (out.deep_mode === 'trim_ends' || out.deep_mode === 'trim_gaps') {
    const gaps = out.deep_mode === 'trim_gaps';
    const algorithms = Array.isArray(out.algorithms)
      ? (out.algorithms as Algorithm[]).map((a) => (a && a.id === 'trim' ? { ...a, trim_gaps: gaps } : a))
      : out.algorithms;
    out = { ...out, algorithms, deep_mode: 'trim' };
  }
  const oldAudioModes: Record<string, string> = { dual_mono: 'dual_mono', silent: 'dead_air', trim: 'trim' };
  if (typeof out.audio_mode === 'string' && out.audio_mode in oldAudioModes) {
    const deep = oldAudioModes[out.audio_mode];
    out = { ...out, audio_mode: 'exact' };
    if (out.search_type === 'audio') out = { ...out, search_type: 'cleanup', cleanup_mode: 'deep', deep_mode: deep };
  }
  return out as T;
}

export function inferSearchType<T extends Record_>(record: T): T {
  const migrated: Record_ = migrateSearchModes(record);
  if (migrated.search_type !== undefined) return migrated as T;
  const algorithms = migrated.algorithms;
  const on = (id: string) => isEnabled(algorithms, id);
  if (!Array.isArray(algorithms) || on('basic') || on('filename') || on('audiosuite'))
    return { ...migrated, search_type: 'duplicates' } as unknown as T;
  if (on('filetags') || on('invalidpath') || on('duration') || on('longduration'))
    return { ...migrated, search_type: 'cleanup' } as unknown as T;
  if (on('waveform')) {
    const similar = String(migrated.waveform_search_type ?? '').toLowerCase() === 'similar';
    return { ...migrated, search_type: 'audio', audio_mode: similar ? 'similar' : 'exact' } as unknown as T;
  }
  if (on('dual_mono')) return { ...migrated, search_type: 'cleanup', cleanup_mode: 'deep', deep_mode: 'dual_mono' } as unknown as T;
  if (on('dbcompare')) return { ...migrated, search_type: 'compare' } as unknown as T;
  return { ...migrated, search_type: 'duplicates' } as unknown as T;
}

// The first value of the record from the stored text.
export function loadPreferences(text: string | null, log: Logger = () => undefined): Preferences {
  if (text === null || text === '') return defaultPreferences();
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch (error) {
    log('Error loading preferences:', error);
    return defaultPreferences();
  }
  if (!stored || typeof stored !== 'object' || Array.isArray(stored) || Object.keys(stored).length === 0)
    return defaultPreferences();
  const inferred = inferSearchType(stored as Record_);
  const defaults = defaultPreferences();
  return {
    ...defaults,
    ...inferred,
    algorithms: Array.isArray((stored as Record_).algorithms) ? (inferred.algorithms as Algorithm[]) : defaults.algorithms,
    version: 3,
  } as Preferences;
}

// Rebuilds the algorithm list from the defaults, keeping what the user set.
export function mergeAlgorithmList(stored: Algorithm[] | undefined): Algorithm[] {
  const byId = new Map((stored ?? []).filter((a) => a && typeof a.id === 'string').map((a) => [a.id, a]));
  return defaultAlgorithms.map((base) => {
    const copy: Algorithm = clone(base);
    const saved = byId.get(base.id);
    if (!saved) return copy;
    copy.enabled = saved.enabled;
    copy.name = saved.name;
    for (const key of ['db', 'folders', 'min_dur']) if (key in saved) copy[key] = saved[key];
    for (const key of ['max_dur', 'silent_db', 'trim_pad', 'trim_gaps', 'downsample_level'])
      if (saved[key] !== undefined) copy[key] = saved[key];
    return copy;
  });
}

// Always Safe list ------------------------------------------------------------------------------

// A path as the Always Safe rules compare it: without trailing separators and in NFC, so a folder
// chosen from a listing that spells its names in NFD (a library copied from a Mac) meets the NFC
// paths that Soundminer stores, and the other way round.
function comparable(entry: string): string {
  return entry.replace(/[/\\]+$/, '').normalize('NFC');
}

export function isUnderSafePath(path: string, list: string[]): boolean {
  const own = path.normalize('NFC');
  return list.some((entry) => {
    const base = comparable(entry);
    return own === base || own.startsWith(`${base}/`) || own.startsWith(`${base}\\`);
  });
}

// Whether the list holds the path in either Unicode form.
export function onSafeList(path: string, list: string[]): boolean {
  const own = comparable(path);
  return list.some((entry) => comparable(entry) === own);
}

// The new list and how many paths were added. A path under an entry of the list, or under
// another path added with it, is covered already; entries under a new folder give way to it.
export function withSafePaths(current: string[], paths: string[]): { list: string[]; added: number } {
  const unique = [...new Map(paths.map((path) => [comparable(path), path])).values()];
  const fresh = unique.filter((path) => !isUnderSafePath(path, current) && !isUnderSafePath(path, unique.filter((other) => other !== path)));
  if (fresh.length === 0) return { list: current, added: 0 };
  const kept = current.filter((entry) => !isUnderSafePath(entry, fresh));
  return { list: [...kept, ...fresh], added: fresh.length };
}

// The safety copy is off when the opened database is itself a copy: its file stem ends with
// "_{tag}". A tag that only appears elsewhere in the path does not count.
export function safetyCopyWanted(url: string, tag: string): boolean {
  if (!url.startsWith(sqlitePrefix)) return true;
  const name = url.slice(url.lastIndexOf('/') + 1);
  const stem = name.toLowerCase().endsWith('.sqlite') ? name.slice(0, -'.sqlite'.length) : name;
  return !stem.endsWith(`_${tag}`);
}

// The store of one window -------------------------------------------------------------------------

export interface PreferencesDeps {
  storage: KeyValueStorage;
  events?: StorageEventSource;
  emit: (event: string, payload: unknown) => Promise<void>;
  applyFontSize?: (size: number) => void;
  log?: Logger;
  now?: () => number;
}

export const filenameCriterionFlag = 'velmara-filename-criterion';

export function createPreferences(deps: PreferencesDeps) {
  const log = deps.log ?? ((message: string, error?: unknown) => console.error(message, error));
  const now = deps.now ?? Date.now;
  let storedText: string | null = null;
  try {
    storedText = deps.storage.getItem('preferencesInfo');
  } catch (error) {
    log('Error loading preferences:', error);
  }
  const store: Writable<Preferences> = persistentStore<Preferences>(
    'preferencesInfo',
    loadPreferences(storedText, log),
    { getItem: () => null, setItem: (key, value) => deps.storage.setItem(key, value) },
    deps.events,
    log,
  );

  async function updatePreference<K extends keyof Preferences>(field: K, value: Preferences[K]): Promise<void> {
    store.set({ ...store.get(), [field]: value });
    try {
      await deps.emit('preference-change', { timestamp: now() });
    } catch (error) {
      log('Could not announce the preference change:', error);
    }
  }

  function repairPreferences(): void {
    let record = store.get();
    if (deps.storage.getItem(filenameCriterionFlag) === null) {
      deps.storage.setItem(filenameCriterionFlag, '1');
      if (!record.match_criteria.includes('Filename'))
        record = { ...record, match_criteria: ['Filename', ...record.match_criteria] };
    }
    store.set({ ...defaultPreferences(), ...inferSearchType(record) } as Preferences);
  }

  async function mergeAlgorithms(): Promise<void> {
    await updatePreference('algorithms', mergeAlgorithmList(store.get().algorithms));
  }

  // Replaces the record with the stored one (the "preference-change" listener).
  function reload(): void {
    const text = deps.storage.getItem('preferencesInfo');
    if (!text) return;
    try {
      store.set(JSON.parse(text) as Preferences);
    } catch (error) {
      log('Error reading preferences after a change:', error);
    }
  }

  const prefs = () => store.get();
  return {
    store,
    updatePreference,
    repairPreferences,
    mergeAlgorithms,
    reload,
    normalizePreferences: async () => {
      repairPreferences();
      await mergeAlgorithms();
    },
    toggleIgnoreFiletype: () => updatePreference('ignore_filetype', !prefs().ignore_filetype),
    toggleSafePlaylists: () => updatePreference('safe_playlists', !prefs().safe_playlists),
    setSimilarityThreshold: (value: number) => updatePreference('similarity_threshold', value),
    setBatchSize: (value: number) => updatePreference('batch_size', value),
    addMatchCriterion: async (column: string) => {
      if (column === '' || prefs().match_criteria.includes(column)) return;
      await updatePreference('match_criteria', [...prefs().match_criteria, column]);
    },
    removeMatchCriterion: async (column: string) => {
      if (!prefs().match_criteria.includes(column)) return;
      await updatePreference('match_criteria', prefs().match_criteria.filter((c) => c !== column));
    },
    restoreDefaultMatchCriteria: () => updatePreference('match_criteria', ['Filename', 'Channels', 'Duration']),
    addTag: async (tag: string) => {
      if (tag === '' || prefs().tags.includes(tag)) return;
      const tags = [...prefs().tags, tag].sort((a, b) => {
        const x = a.toLowerCase();
        const y = b.toLowerCase();
        return x < y ? -1 : x > y ? 1 : 0;
      });
      await updatePreference('tags', tags);
    },
    removeTag: async (tag: string) => {
      if (!prefs().tags.includes(tag)) return;
      await updatePreference('tags', prefs().tags.filter((t) => t !== tag));
    },
    setFontSize: async (size: number) => {
      const clamped = Math.round(Math.min(20, Math.max(12, size)) * 10) / 10;
      await updatePreference('fontSize', clamped);
      deps.applyFontSize?.(clamped);
    },
    // The colours are stored without "preference-change": colour events carry them (see colors.ts).
    setColors: (colors: Colors) => store.set({ ...store.get(), colors }),
    syncSafetyCopySetting: (url: string) => updatePreference('safety_db', safetyCopyWanted(url, prefs().safety_db_tag)),
    addSafePaths: async (paths: string[]) => {
      const { list, added } = withSafePaths(prefs().safe_folders, paths);
      if (added > 0) await updatePreference('safe_folders', list);
      return added;
    },
    removeSafePaths: async (entries: string[]) => {
      const current = prefs().safe_folders;
      if (!current.some((entry) => onSafeList(entry, entries))) return;
      await updatePreference('safe_folders', current.filter((entry) => !onSafeList(entry, entries)));
    },
  };
}

export type PreferencesApi = ReturnType<typeof createPreferences>;

// Named sets of preferences (local-storage key "presets"): the built-in "Default" and "OLVEND",
// the load repair that keeps a fresh "Default" first, and loading, applying, saving and deleting
// presets. A loaded or saved preset is announced to every window with "preset-change".
import { builtInColors } from './colorSchemes';
import {
  defaultAlgorithms,
  defaultPreferences,
  defaultTags,
  inferSearchType,
  type Colors,
  type Preferences,
  type PreferencesApi,
  type PreservationRule,
} from './preferences';
import { persistentStore, type KeyValueStorage, type Logger, type StorageEventSource, type Writable } from './store';

export interface Preset {
  name: string;
  pref: Preferences;
}

export const defaultPresetName = 'Default';

const rule = (column: string, operator: string, variable = ''): PreservationRule => ({ column, operator, variable });

export function olvendPreferences(): Preferences {
  const enabled = new Set(['basic', 'filename', 'audiosuite', 'filetags']);
  return {
    ...defaultPreferences(),
    ignore_filetype: true,
    match_criteria: ['Filename'],
    autoselects: ['.new.', '.wav.', '.mp3.', '.aif.'],
    colors: builtInColors('terminal'),
    algorithms: defaultAlgorithms.map((a) => ({ ...a, enabled: a.enabled || enabled.has(a.id) })),
    tags: [
      ...defaultTags,
      '-Reverse_', '-RING_', '.M.', '.1.', '.2.', '.3.', '.4.', '.5.', '.6.', '.7.', '.8.', '.9.', '.0.',
    ],
    preservation_order: [
      rule('Pathname', 'Contains', 'OLVEND RECORDINGS'),
      rule('Pathname', 'Contains', 'LIBRARIES'),
      rule('Pathname', 'DoesNotContain', 'SHOWS/Korvane'),
      rule('Description', 'IsNotEmpty'),
      rule('Pathname', 'DoesNotContain', 'Audio Files'),
      rule('Pathname', 'Contains', 'RECORD'),
      rule('Pathname', 'Contains', 'CREATED SFX'),
      rule('Pathname', 'Contains', 'CREATED FX'),
      rule('Pathname', 'Contains', 'LIBRARY'),
      rule('Pathname', 'Contains', '/LIBRARY'),
      rule('Pathname', 'Contains', 'LIBRARY/'),
      rule('Pathname', 'Contains', 'SIGNATURE'),
      rule('Pathname', 'Contains', 'PULLS'),
      rule('Pathname', 'DoesNotContain', 'EDIT'),
      rule('Pathname', 'DoesNotContain', 'MIX'),
      rule('Pathname', 'DoesNotContain', 'SESSION'),
      rule('Duration', 'Largest'),
      rule('Channels', 'Largest'),
      rule('Channels', 'Interleaved'),
      rule('SampleRate', 'Largest'),
      rule('BitDepth', 'Largest'),
      rule('AudioFileType', 'Is', 'FLAC'),
      rule('BWDate', 'Smallest'),
      rule('ChannelLayout', 'Contains', 'M/S'),
      rule('ixmlTrackLayout', 'Contains', 'M (1),S (2)'),
      rule('Pathname', 'Contains', '/MS'),
      rule('ScannedDate', 'Smallest'),
    ],
  };
}

// A stored "Default" is dropped and the current defaults put first; an empty list gets the
// built-ins.
export function repairPresets(stored: unknown): Preset[] {
  const fresh: Preset = { name: defaultPresetName, pref: defaultPreferences() };
  if (!Array.isArray(stored) || stored.length === 0) return [fresh, { name: 'OLVEND', pref: olvendPreferences() }];
  const kept = stored.filter(
    (p): p is Preset => !!p && typeof p === 'object' && typeof p.name === 'string' && p.name !== defaultPresetName,
  );
  return [fresh, ...kept];
}

// The record a preset puts in force before normalisation.
export function presetRecord(pref: Partial<Preferences> | undefined): Preferences {
  return { ...defaultPreferences(), ...inferSearchType({ ...(pref ?? {}) }) } as Preferences;
}

export interface PresetsDeps {
  storage: KeyValueStorage;
  events?: StorageEventSource;
  prefs: PreferencesApi;
  emit: (event: string, payload: unknown) => Promise<void>;
  applyColors: (colors: Partial<Colors>) => void;
  log?: { warn: Logger; error: Logger };
}

export function createPresets(deps: PresetsDeps) {
  const warn = deps.log?.warn ?? ((message: string) => console.warn(message));
  const error = deps.log?.error ?? ((message: string, cause?: unknown) => console.error(message, cause));
  let storedText: string | null = null;
  try {
    storedText = deps.storage.getItem('presets');
  } catch (cause) {
    error('Error reading presets:', cause);
  }
  let parsed: unknown = null;
  if (storedText) {
    try {
      parsed = JSON.parse(storedText);
    } catch (cause) {
      error('Error parsing presets:', cause);
    }
  }
  const store: Writable<Preset[]> = persistentStore<Preset[]>(
    'presets',
    repairPresets(parsed),
    { getItem: () => null, setItem: (key, value) => deps.storage.setItem(key, value) },
    deps.events,
    error,
  );

  async function announce(preset: Preset): Promise<void> {
    try {
      await deps.emit('preset-change', { preset });
    } catch (cause) {
      error('Could not announce the preset change:', cause);
    }
  }

  async function putInForce(pref: Partial<Preferences> | undefined): Promise<void> {
    deps.prefs.store.set(presetRecord(pref));
    await deps.prefs.normalizePreferences();
  }

  return {
    store,
    async loadPreset(name: string): Promise<void> {
      const preset = store.get().find((p) => p.name === name);
      if (!preset) {
        warn(`Preset "${name}" not found`);
        return;
      }
      await putInForce(preset.pref);
      await announce({ name: preset.name, pref: deps.prefs.store.get() });
    },
    // The receiving side of "preset-change", in every window.
    async applyPreset(payload: unknown): Promise<void> {
      const preset = (payload as { preset?: Preset } | null)?.preset;
      if (!preset || typeof preset !== 'object') {
        warn('Ignoring an invalid preset-change payload');
        return;
      }
      await putInForce(preset.pref);
      deps.applyColors(deps.prefs.store.get().colors ?? {});
    },
    async savePreset(name: string): Promise<string | undefined> {
      const trimmed = name.trim();
      if (trimmed === '') return undefined;
      if (trimmed === defaultPresetName) {
        error('Cannot update or save the Default preset.');
        return undefined;
      }
      const pref = deps.prefs.store.get();
      const list = store.get();
      const next = list.some((p) => p.name === trimmed)
        ? list.map((p) => (p.name === trimmed ? { name: trimmed, pref } : p))
        : [...list, { name: trimmed, pref }];
      store.set(next);
      await announce({ name: trimmed, pref });
      return trimmed;
    },
    deletePreset(name: string): void {
      if (name === '' || name === defaultPresetName) {
        error('Cannot delete the Default preset.');
        return;
      }
      store.set(store.get().filter((p) => p.name !== name));
    },
  };
}

export type PresetsApi = ReturnType<typeof createPresets>;

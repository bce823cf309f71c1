// The main window's menu bar: which stores it shows, the actions behind its items, and how the
// screens that own those stores and actions hand them in (provideMenu). Items whose action no
// screen has handed in yet keep their ids; a click on them does nothing.
import { cardChoice, currentSearchCard, deepCleanModes, searchCards, similarityModes } from '../lib/searchTypes';
import { message, ask, saveFileDialog } from '../lib/dialogs';
import { hotkeys } from '../lib/hotkeysStore';
import { exportLogs, showLogFolder } from '../lib/logActions';
import { buildAppMenu, createMenuBar, type MenuActions, type MenuState } from '../lib/menu';
import { togglePreferencesWindow } from '../lib/preferencesWindow';
import type { Preferences } from '../lib/preferences';
import { settings } from '../lib/settings';
import { invoke, listen, openUrl, osInfo } from '../lib/shell';
import { menuHandler } from './windowMenu';

type Readable<T> = { subscribe(run: (value: T) => void): () => void };

// The stores other screens own; absent ones read as their resting value.
export interface MenuSources {
  recentDatabases: Readable<{ name: string; url: string }[]>;
  sourceOpen: Readable<boolean>;
  sourceOpening: Readable<boolean>;
  hasResults: Readable<boolean>;
  searchRunning: Readable<boolean>;
  searchWindowOpen: Readable<boolean>;
  isRemove: Readable<boolean>;
  clickSelectsOne: Readable<boolean>;
  showWaveform: Readable<boolean>;
  showPlayColumn: Readable<boolean>;
  filters: Readable<{ id: string; name: string }[]>;
  currentFilter: Readable<string>;
  selectedRowIds: Readable<Iterable<number>>;
}

const resting: { [K in keyof MenuSources]: MenuSources[K] extends Readable<infer T> ? T : never } = {
  recentDatabases: [],
  sourceOpen: false,
  sourceOpening: false,
  hasResults: false,
  searchRunning: false,
  searchWindowOpen: false,
  isRemove: true,
  clickSelectsOne: true,
  showWaveform: true,
  showPlayColumn: false,
  filters: [],
  currentFilter: 'Relevant',
  selectedRowIds: [],
};

const sources: Partial<MenuSources> = {};
const provided: Partial<MenuActions> = {};

function read<K extends keyof MenuSources>(key: K): (typeof resting)[K] {
  const source = sources[key] as Readable<(typeof resting)[K]> | undefined;
  if (!source) return resting[key];
  let value = resting[key];
  source.subscribe((current) => (value = current))();
  return value;
}

export const manualUrl = 'https://velmara.app/manual';

async function clearSelectedFingerprints(): Promise<void> {
  const rows = [...read('selectedRowIds')];
  if (rows.length === 0) return;
  const yes = await ask('Are you sure you want to clear selected fingerprints from database?\n\nThis is NOT undoable', {
    title: 'Clear Saved Audio Data',
    kind: 'warning',
  });
  if (!yes) return;
  try {
    await invoke('clear_selected_fingerprints', { pref: settings.store.get(), rows });
    await message('Selected fingerprints cleared successfully!', { title: 'Clear Saved Audio Data' });
  } catch (error) {
    await message(`Error clearing fingerprints: ${String(error)}`, { title: 'Clear Saved Audio Data', kind: 'error' });
  }
}

const logDeps = {
  invoke,
  saveFileDialog,
  message,
  desktopFolder: async () => (await osInfo()).desktop,
  log: console,
};

// The actions the menu module itself carries out.
const ownActions: Partial<MenuActions> = {
  chooseSearchCard: async (cardId) => {
    const card = searchCards.find((candidate) => candidate.id === cardId);
    if (!card) return;
    for (const [key, value] of cardChoice(card)) {
      await settings.updatePreference(key, value as Preferences[typeof key]);
    }
  },
  setAudioMode: async (mode) => {
    await settings.updatePreference('search_type', 'audio');
    await settings.updatePreference('audio_mode', mode);
  },
  setDeepMode: async (mode) => {
    await settings.updatePreference('search_type', 'cleanup');
    await settings.updatePreference('cleanup_mode', 'deep');
    await settings.updatePreference('deep_mode', mode);
  },
  clearSelectedFingerprints,
  revealDatabaseFolder: () =>
    invoke('open_database_folder').catch((error) => console.error('Could not open the database folder:', error)),
  togglePreferences: togglePreferencesWindow,
  openManual: () => openUrl(manualUrl),
  exportLogs: () => exportLogs(logDeps),
  showLogFolder: () => showLogFolder(logDeps),
};

function menuState(): MenuState {
  const prefs = settings.store.get();
  return {
    searchCards,
    currentSearchCard: currentSearchCard(prefs).id,
    similarityModes,
    audioMode: prefs.audio_mode,
    similarityThreshold: prefs.similarity_threshold,
    deepCleanModes,
    deepMode: prefs.deep_mode,
    recentDatabases: read('recentDatabases'),
    sourceOpen: read('sourceOpen'),
    sourceOpening: read('sourceOpening'),
    hasResults: read('hasResults'),
    searchRunning: read('searchRunning'),
    isRemove: read('isRemove'),
    clickSelectsOne: read('clickSelectsOne'),
    showWaveform: read('showWaveform'),
    showPlayColumn: read('showPlayColumn'),
    filters: read('filters'),
    currentFilter: read('currentFilter'),
  };
}

// One store that changes whenever a provided source changes.
const watched: { subscribe(run: (value: unknown) => void): () => void } = {
  subscribe(run) {
    let settingUp = true;
    const stops = Object.values(sources).map((source) =>
      (source as Readable<unknown>).subscribe(() => {
        if (!settingUp) run(undefined);
      }),
    );
    settingUp = false;
    run(undefined);
    return () => stops.forEach((stop) => stop());
  },
};

export const mainMenu = createMenuBar({
  handler: menuHandler,
  listen,
  sources: [settings.store, hotkeys.store, watched],
  build: () => buildAppMenu(menuState(), { ...ownActions, ...provided }, hotkeys.hotkeyFor),
});

// Screens hand in the stores the bar shows and the actions behind its items; the bar is rebuilt.
export function provideMenu(part: { sources?: Partial<MenuSources>; actions?: Partial<MenuActions> }): void {
  Object.assign(sources, part.sources ?? {});
  Object.assign(provided, part.actions ?? {});
  if (mainMenu.menuState.get().isReady) void mainMenu.initMenu();
}

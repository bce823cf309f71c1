// The shortcut list (local-storage key "hotkeys"): one-entry objects {shortcut id: accelerator}
// in a fixed order, its defaults, the repair and migrations of older lists, the one write path
// setHotkey / emitHotkeyChange and the reload on "hotkey-change".
import { persistentStore, type KeyValueStorage, type StorageEventSource, type Writable } from './store';

export type HotkeyEntry = Record<string, string>;

export const defaultHotkeys: HotkeyEntry[] = [
  { openDatabase: 'CmdOrCtrl+O' },
  { openRecent: 'CmdOrCtrl+Shift+O' },
  { closeDatabase: 'CmdOrCtrl+W' },
  { openSearch: 'CmdOrCtrl+S' },
  { cancelSearch: 'Esc' },
  { removeRecords: 'CmdOrCtrl+Backspace' },
  { settings: 'CmdOrCtrl+,' },
  { searchDuplicates: 'CmdOrCtrl+1' },
  { searchAudioContent: 'CmdOrCtrl+2' },
  { searchCleanup: 'CmdOrCtrl+3' },
  { searchDeepClean: 'CmdOrCtrl+4' },
  { searchMetadata: 'CmdOrCtrl+5' },
  { searchDatabaseCompare: 'CmdOrCtrl+6' },
  { clearResults: 'CmdOrCtrl+K' },
  { checkSelected: 'C' },
  { uncheckSelected: 'U' },
  { toggleSelected: 'T' },
  { markAlwaysSafe: 'S' },
  { invertSelected: 'I' },
  { clearSelected: 'Backspace' },
  { revealSelectedFiles: 'CmdOrCtrl+R' },
  { revealDatabaseFolder: 'Shift+CmdOrCtrl+R' },
  { toggleWaveform: '' },
  { togglePlayColumn: '' },
  { helpMenu: 'F1' },
  { toggleRowSelect: 'Click' },
  { toggleSelectAll: 'Alt+Click' },
  { selectRange: 'Shift+Click' },
  { unselectRange: 'CmdOrCtrl+Shift+Click' },
  { lassoSelect: 'Drag' },
  { lassoUnselect: 'CmdOrCtrl+Drag' },
];

export const mouseActionIds = ['toggleRowSelect', 'toggleSelectAll', 'selectRange', 'unselectRange', 'lassoSelect', 'lassoUnselect'];

export const mouseActionNames: Record<string, string> = {
  toggleRowSelect: 'Select/Deselect Single Row',
  toggleSelectAll: 'Toggle Select All Rows',
  selectRange: 'Select Range of Rows',
  unselectRange: 'Unselect Range of Rows',
  lassoSelect: 'Drag to Select Multiple Rows',
  lassoUnselect: 'Drag to Unselect Multiple Rows',
};

const defaultIds = defaultHotkeys.map(entryId);
const copyDefaults = (): HotkeyEntry[] => defaultHotkeys.map((entry) => ({ ...entry }));

export function entryId(entry: HotkeyEntry): string {
  return Object.keys(entry)[0];
}

export function isMouseAction(id: string): boolean {
  return mouseActionIds.includes(id);
}

// openDatabase -> "Open Database"; the mouse actions have fixed names.
export function shortcutName(id: string): string {
  if (mouseActionNames[id]) return mouseActionNames[id];
  const spaced = id.replace(/_/g, ' ').replace(/([A-Z])/g, ' $1').replace(/\s+/g, ' ').trim();
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

// An element counts when it is an object with at least one key whose value is a text.
function validEntry(element: unknown): element is HotkeyEntry {
  if (!element || typeof element !== 'object' || Array.isArray(element)) return false;
  const keys = Object.keys(element);
  return keys.length > 0 && typeof (element as Record<string, unknown>)[keys[0]] === 'string';
}

// The repaired list and whether it differs from the stored one (then it must be written back).
export function migrateHotkeys(stored: unknown): { list: HotkeyEntry[]; changed: boolean } {
  if (!Array.isArray(stored) || stored.length === 0) return { list: copyDefaults(), changed: true };
  const valid = stored.filter(validEntry).map((entry) => ({ [entryId(entry)]: entry[entryId(entry)] }));
  let changed = valid.length !== stored.length;
  const list = valid.filter((entry) => defaultIds.includes(entryId(entry)));
  if (list.length !== valid.length) changed = true;

  const value = (id: string) => list.find((entry) => entryId(entry) === id)?.[id];
  const set = (id: string, accelerator: string) => {
    for (const entry of list) {
      if (entryId(entry) !== id || entry[id] === accelerator) continue;
      entry[id] = accelerator;
      changed = true;
    }
  };
  // The old waveform toggle shortcut is retired.
  for (const entry of list) {
    if (entryId(entry) !== 'toggleWaveform' || entry.toggleWaveform !== 'CmdOrCtrl+Shift+W') continue;
    entry.toggleWaveform = '';
    changed = true;
  }
  // Lists from before Cleanup moved to 3.
  if (value('searchDatabaseCompare') === 'CmdOrCtrl+3' && value('searchCleanup') === 'CmdOrCtrl+4' && value('searchMetadata') === 'CmdOrCtrl+5') {
    set('searchDatabaseCompare', 'CmdOrCtrl+5');
    set('searchCleanup', 'CmdOrCtrl+3');
    set('searchMetadata', 'CmdOrCtrl+4');
  }
  // Lists from before Deep Clean took 4.
  if (value('searchMetadata') === 'CmdOrCtrl+4' && value('searchDatabaseCompare') === 'CmdOrCtrl+5' && value('searchDeepClean') === undefined) {
    set('searchMetadata', 'CmdOrCtrl+5');
    set('searchDatabaseCompare', 'CmdOrCtrl+6');
  }
  for (const entry of defaultHotkeys) {
    if (value(entryId(entry)) !== undefined) continue;
    list.push({ ...entry });
    changed = true;
  }
  return { list, changed };
}

// The first value of the list from the stored text.
export function loadHotkeys(text: string | null, warn: (message: string, detail?: unknown) => void): HotkeyEntry[] {
  if (text === null || text === '') return copyDefaults();
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch (error) {
    warn('Error loading hotkeys:', error);
    return copyDefaults();
  }
  if (!Array.isArray(stored) || stored.length === 0) {
    warn('The stored hotkeys are not a list of shortcuts; using the defaults');
    return copyDefaults();
  }
  return stored as HotkeyEntry[];
}

export interface HotkeysDeps {
  storage: KeyValueStorage;
  events?: StorageEventSource;
  emit: (event: string, payload: unknown) => Promise<void>;
  warn?: (message: string, detail?: unknown) => void;
  now?: () => number;
}

export function createHotkeys(deps: HotkeysDeps) {
  const warn = deps.warn ?? ((message: string, detail?: unknown) => console.warn(message, detail));
  const now = deps.now ?? Date.now;
  let text: string | null = null;
  try {
    text = deps.storage.getItem('hotkeys');
  } catch (error) {
    warn('Error reading hotkeys:', error);
  }
  const store: Writable<HotkeyEntry[]> = persistentStore<HotkeyEntry[]>(
    'hotkeys',
    loadHotkeys(text, warn),
    { getItem: () => null, setItem: (key, value) => deps.storage.setItem(key, value) },
    deps.events,
    warn,
  );

  function hotkeyFor(id: string): string {
    const list = store.get();
    const stored = Array.isArray(list) ? list.find((entry) => validEntry(entry) && entryId(entry) === id) : undefined;
    if (stored) return stored[id];
    const fallback = defaultHotkeys.find((entry) => entryId(entry) === id);
    return fallback ? fallback[id] : '';
  }

  function checkForNewDefaults(): void {
    const { list, changed } = migrateHotkeys(store.get());
    if (changed) store.set(list);
  }

  async function emitHotkeyChange(): Promise<void> {
    const list = store.get();
    if (!Array.isArray(list) || list.length === 0) {
      warn('The hotkey list was empty; restoring the defaults');
      checkForNewDefaults();
    }
    store.set(store.get());
    try {
      await deps.emit('hotkey-change', { timestamp: now(), count: store.get().length });
    } catch (error) {
      warn('Could not announce the hotkey change:', error);
    }
  }

  async function setHotkey(id: string, accelerator: string): Promise<void> {
    const list = [...store.get()];
    const index = list.findIndex((entry) => validEntry(entry) && entryId(entry) === id);
    if (index >= 0) list[index] = { [id]: accelerator };
    else list.push({ [id]: accelerator });
    store.set(list);
    await emitHotkeyChange();
  }

  async function resetAll(): Promise<void> {
    store.set(copyDefaults());
    await emitHotkeyChange();
  }

  // The "hotkey-change" listener: the list as the other window stored it.
  function reload(): void {
    const stored = deps.storage.getItem('hotkeys');
    if (!stored) return;
    try {
      store.set(JSON.parse(stored) as HotkeyEntry[]);
    } catch (error) {
      warn('Error reading hotkeys after a change:', error);
    }
  }

  return { store, hotkeyFor, setHotkey, emitHotkeyChange, checkForNewDefaults, resetAll, reload };
}

export type HotkeysApi = ReturnType<typeof createHotkeys>;

export interface ShortcutRow {
  id: string;
  name: string;
  accelerator: string;
  mouse: boolean;
}

// The rows of the Shortcuts page in the stored order, split into mouse actions and keyboard
// shortcuts, keeping those whose id or name contains the query (any case).
export function shortcutRows(list: HotkeyEntry[], query: string): { mouse: ShortcutRow[]; keyboard: ShortcutRow[] } {
  const needle = query.trim().toLowerCase();
  const rows = list
    .filter(validEntry)
    .map((entry) => {
      const id = entryId(entry);
      return { id, name: shortcutName(id), accelerator: entry[id], mouse: isMouseAction(id) };
    })
    .filter((row) => needle === '' || row.id.toLowerCase().includes(needle) || row.name.toLowerCase().includes(needle));
  return { mouse: rows.filter((row) => row.mouse), keyboard: rows.filter((row) => !row.mouse) };
}

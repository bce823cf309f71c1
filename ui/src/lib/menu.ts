// The menu description the page draws (menu bar and context menus), the one handler that runs an
// item's action by its id ("menu-click" and clicks in the page alike), the menu bar of the main
// window with the Linux placement of the application items, the row menu, and the key handling
// that finds the menu item an accelerator belongs to.
import { matchesKeyPress, parseAccelerator, type KeyPress } from './accelerators';
import { writable, type Writable } from './store';

// Items the desktop itself provides in a native menu; in the page they run built-in behaviour.
export type PredefinedKind = 'about' | 'undo' | 'redo' | 'cut' | 'copy' | 'paste' | 'selectAll' | 'fullscreen' | 'quit';

export interface MenuItem {
  type: 'item';
  text: string;
  id?: string;
  accelerator?: string;
  enabled?: boolean;
  checked?: boolean; // present: a check item
  action?: () => unknown;
}

export interface Submenu {
  type: 'submenu';
  text: string;
  enabled?: boolean;
  items: MenuEntry[];
}

export interface PredefinedItem {
  type: 'predefined';
  kind: PredefinedKind;
  text: string;
  accelerator?: string;
}

export interface Separator {
  type: 'separator';
}

export type MenuEntry = MenuItem | Submenu | PredefinedItem | Separator;

export interface TopMenu {
  text: string;
  mnemonic: string; // the letter Alt opens it with
  items: MenuEntry[];
}

export const separator: Separator = { type: 'separator' };

type Logger = { warn: (...args: unknown[]) => void; error: (...args: unknown[]) => void };

// menuActions and the "menu-click" listener of one window.
export function createMenuHandler(log: Logger = console) {
  const menuActions = new Map<string, () => unknown>();
  let unlistenClicks: (() => void) | null = null;

  // Enters every item action under its id and returns the description without the actions.
  function registerMenuActions<T extends MenuEntry[] | TopMenu[]>(description: T): T {
    const walk = (entries: MenuEntry[]): MenuEntry[] =>
      entries.map((entry) => {
        if (entry.type === 'submenu') return { ...entry, items: walk(entry.items) };
        if (entry.type !== 'item' || !entry.action) return entry;
        const { action, ...rest } = entry;
        if (typeof entry.id === 'string' && entry.id !== '') menuActions.set(entry.id, action);
        else log.warn(`Menu item "${entry.text}" has an action but no id; it will not respond`);
        return rest;
      });
    return description.map((top) =>
      'mnemonic' in top ? { ...top, items: walk(top.items) } : walk([top as MenuEntry])[0],
    ) as T;
  }

  // Runs the action registered under the id; ids without one are ignored.
  async function runMenuAction(id: string): Promise<void> {
    const action = menuActions.get(id);
    if (!action) return;
    try {
      await action();
    } catch (error) {
      log.error(`Menu action "${id}" failed:`, error);
    }
  }

  async function listenMenuClicks(
    listen: (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>,
  ): Promise<void> {
    unlistenClicks?.();
    unlistenClicks = null;
    unlistenClicks = await listen('menu-click', ({ payload }) => {
      if (typeof payload === 'string') void runMenuAction(payload);
    });
  }

  return {
    menuActions,
    registerMenuActions,
    runMenuAction,
    listenMenuClicks,
    stopListening: () => {
      unlistenClicks?.();
      unlistenClicks = null;
    },
  };
}

export type MenuHandler = ReturnType<typeof createMenuHandler>;

// The main window's menu bar ----------------------------------------------------------------------

export interface RecentDatabase {
  name: string;
  url: string;
}

export interface NamedChoice {
  id: string;
  label: string;
}

export interface FilterEntry {
  id: string;
  name: string;
}

// What the menu bar shows; the bar is rebuilt whenever any of it changes.
export interface MenuState {
  searchCards: NamedChoice[];
  currentSearchCard: string;
  similarityModes: NamedChoice[];
  audioMode: string;
  similarityThreshold: number;
  deepCleanModes: NamedChoice[];
  deepMode: string;
  recentDatabases: RecentDatabase[];
  sourceOpen: boolean;
  // A source is opening: the results on screen belong to the one before it.
  sourceOpening: boolean;
  hasResults: boolean;
  searchRunning: boolean;
  isRemove: boolean;
  clickSelectsOne: boolean;
  showWaveform: boolean;
  showPlayColumn: boolean;
  filters: FilterEntry[];
  currentFilter: string;
}

// The actions behind the items. An item whose action is not given still carries its id; a click
// on it does nothing until a screen provides the action.
export interface MenuActions {
  openSource: () => unknown;
  openRecent: (url: string) => unknown;
  closeSource: () => unknown;
  saveResults: () => unknown;
  loadResults: () => unknown;
  revealSelected: () => unknown;
  revealDatabaseFolder: () => unknown;
  removeLegacyData: () => unknown;
  checkSelected: () => unknown;
  uncheckSelected: () => unknown;
  toggleSelected: () => unknown;
  markAlwaysSafe: () => unknown;
  invertSelection: () => unknown;
  clearSelection: () => unknown;
  setClickSelectsOne: (on: boolean) => unknown;
  clearSelectedFingerprints: () => unknown;
  chooseSearchCard: (cardId: string) => unknown;
  setAudioMode: (mode: string) => unknown;
  setDeepMode: (mode: string) => unknown;
  openSearch: () => unknown;
  cancelSearch: () => unknown;
  openProcessPopup: () => unknown;
  setFilter: (id: string) => unknown;
  clearResults: () => unknown;
  setShowWaveform: (on: boolean) => unknown;
  setShowPlayColumn: (on: boolean) => unknown;
  togglePreferences: () => unknown;
  openManual: () => unknown;
  connectAssistant: () => unknown;
  exportLogs: () => unknown;
  showLogFolder: () => unknown;
}

export const searchCardShortcuts: Record<string, string> = {
  duplicates: 'searchDuplicates',
  audio: 'searchAudioContent',
  cleanup: 'searchCleanup',
  deepclean: 'searchDeepClean',
  metadata: 'searchMetadata',
  compare: 'searchDatabaseCompare',
};

export function recentMenuEntries(recent: RecentDatabase[]): RecentDatabase[] {
  return recent.filter(
    (entry) =>
      entry &&
      typeof entry.name === 'string' &&
      entry.name !== '' &&
      typeof entry.url === 'string' &&
      entry.url !== '' &&
      entry.name !== 'Select Database' &&
      !entry.url.startsWith('mysql://'),
  );
}

export function buildAppMenu(state: MenuState, actions: Partial<MenuActions>, hotkeyFor: (id: string) => string): TopMenu[] {
  const item = (text: string, id: string, extra: Partial<MenuItem> = {}): MenuItem => ({ type: 'item', text, id, ...extra });
  const keyed = (shortcut: string): { accelerator?: string } => {
    const accelerator = hotkeyFor(shortcut);
    return accelerator ? { accelerator } : {};
  };
  const call = <K extends keyof MenuActions>(name: K, ...args: Parameters<MenuActions[K]>) => {
    const action = actions[name] as ((...a: unknown[]) => unknown) | undefined;
    return action ? { action: () => action(...args) } : {};
  };
  const idle = !state.searchRunning;
  const results = state.hasResults;

  const recent = recentMenuEntries(state.recentDatabases);
  const file: MenuEntry[] = [
    item('Open Database or Folders…', 'open', { ...keyed('openDatabase'), ...call('openSource') }),
    {
      type: 'submenu',
      text: 'Open Recent',
      enabled: recent.length > 0,
      items: recent.map((entry, index) =>
        item(entry.name, `recent:${entry.url}`, { ...(index === 0 ? keyed('openRecent') : {}), ...call('openRecent', entry.url) }),
      ),
    },
    item('Close Database', 'close', { ...keyed('closeDatabase'), enabled: state.sourceOpen, ...call('closeSource') }),
    separator,
    item('Save Results', 'saveResults', { ...keyed('saveResults'), enabled: results, ...call('saveResults') }),
    item('Load Results', 'loadResults', { ...keyed('loadResults'), ...call('loadResults') }),
    separator,
    item('Reveal Selected Files', 'openFiles', { ...keyed('revealSelectedFiles'), ...call('revealSelected') }),
    item('Reveal Database Folder', 'openFolder', { ...keyed('revealDatabaseFolder'), ...call('revealDatabaseFolder') }),
    separator,
    item('Remove Velmara 1.x Data…', 'remove-legacy-data', call('removeLegacyData')),
    separator,
    { type: 'predefined', kind: 'quit', text: 'Quit', accelerator: 'CmdOrCtrl+Q' },
  ];

  const edit: MenuEntry[] = [
    { type: 'predefined', kind: 'undo', text: 'Undo', accelerator: 'CmdOrCtrl+Z' },
    { type: 'predefined', kind: 'redo', text: 'Redo', accelerator: 'CmdOrCtrl+Shift+Z' },
    separator,
    { type: 'predefined', kind: 'cut', text: 'Cut', accelerator: 'CmdOrCtrl+X' },
    { type: 'predefined', kind: 'copy', text: 'Copy', accelerator: 'CmdOrCtrl+C' },
    { type: 'predefined', kind: 'paste', text: 'Paste', accelerator: 'CmdOrCtrl+V' },
    { type: 'predefined', kind: 'selectAll', text: 'Select All', accelerator: 'CmdOrCtrl+A' },
    separator,
    item('Check Selected', 'checkSelected', { ...keyed('checkSelected'), ...call('checkSelected') }),
    item('Uncheck Selected', 'uncheckSelected', { ...keyed('uncheckSelected'), ...call('uncheckSelected') }),
    item('Toggle Selected', 'toggleSelected', { ...keyed('toggleSelected'), ...call('toggleSelected') }),
    item('Mark Selected as Always Safe', 'markAlwaysSafe', { ...keyed('markAlwaysSafe'), ...call('markAlwaysSafe') }),
    separator,
    item('Invert Selection', 'invertSelected', { ...keyed('invertSelected'), ...call('invertSelection') }),
    item('Clear Selection', 'clearSelected', { ...keyed('clearSelected'), ...call('clearSelection') }),
    item('Click Selects One Row', 'click-selects-one', {
      checked: state.clickSelectsOne,
      ...call('setClickSelectsOne', !state.clickSelectsOne),
    }),
    separator,
    item('Clear Saved Audio Data for Selected', 'clear-selected-fingerprints', call('clearSelectedFingerprints')),
    separator,
    item('Preferences…', 'settings', { ...keyed('settings'), ...call('togglePreferences') }),
  ];

  const search: MenuEntry[] = [
    ...state.searchCards.map((card) =>
      item(card.label, `search-type:${card.id}`, {
        checked: card.id === state.currentSearchCard,
        ...keyed(searchCardShortcuts[card.id] ?? ''),
        ...call('chooseSearchCard', card.id),
      }),
    ),
    {
      type: 'submenu',
      text: 'Similarity Mode',
      items: state.similarityModes.map((mode) =>
        item(mode.id === 'similar' ? `Similar (at least ${state.similarityThreshold}%)` : mode.label, `audio-mode:${mode.id}`, {
          checked: mode.id === (state.audioMode || 'exact'),
          ...call('setAudioMode', mode.id),
        }),
      ),
    },
    {
      type: 'submenu',
      text: 'Deep Clean Mode',
      items: state.deepCleanModes.map((mode) =>
        item(mode.label, `deep-mode:${mode.id}`, {
          checked: mode.id === (state.deepMode || 'dual_mono'),
          ...call('setDeepMode', mode.id),
        }),
      ),
    },
    separator,
    item('Search…', 'openSearch', { ...keyed('openSearch'), enabled: idle, ...call('openSearch') }),
    item('Cancel', 'cancelSearch', { ...keyed('cancelSearch'), enabled: state.searchRunning, ...call('cancelSearch') }),
    separator,
    item(state.isRemove ? 'Process Records…' : 'Replace Metadata…', 'removeRecords', {
      ...keyed('removeRecords'),
      enabled: results && idle && !state.sourceOpening,
      ...call('openProcessPopup'),
    }),
    {
      type: 'submenu',
      text: 'Results Filter',
      enabled: results,
      items: state.filters.map((entry) =>
        entry.id === 'spacer'
          ? separator
          : item(entry.name, `filter:${entry.id}`, { checked: entry.id === state.currentFilter, ...call('setFilter', entry.id) }),
      ),
    },
    item('Clear Results', 'clearResults', { ...keyed('clearResults'), enabled: results && idle, ...call('clearResults') }),
  ];

  const view: MenuEntry[] = [
    item('Show Waveform', 'show-waveform', {
      checked: state.showWaveform,
      ...keyed('toggleWaveform'),
      ...call('setShowWaveform', !state.showWaveform),
    }),
    item('Show Play Column', 'show-play-column', {
      checked: state.showPlayColumn,
      ...keyed('togglePlayColumn'),
      ...call('setShowPlayColumn', !state.showPlayColumn),
    }),
    separator,
    { type: 'predefined', kind: 'fullscreen', text: 'Fullscreen', accelerator: 'F11' },
  ];

  const help: MenuEntry[] = [
    item('User Manual', 'manual', { ...keyed('helpMenu'), ...call('openManual') }),
    item('Connect AI Assistant…', 'connect-ai', call('connectAssistant')),
    separator,
    item('Export Logs…', 'export-logs', call('exportLogs')),
    item('Show Log Folder', 'show-log-folder', call('showLogFolder')),
    separator,
    { type: 'predefined', kind: 'about', text: 'About Velmara' },
  ];

  return [
    { text: 'File', mnemonic: 'F', items: file },
    { text: 'Edit', mnemonic: 'E', items: edit },
    { text: 'Search', mnemonic: 'S', items: search },
    { text: 'View', mnemonic: 'V', items: view },
    { text: 'Help', mnemonic: 'H', items: help },
  ];
}

// The row menu ------------------------------------------------------------------------------------

export interface RowMenuActions {
  reveal: () => unknown;
  revealSelected: () => unknown;
  addSafe: () => unknown;
  removeSafe: () => unknown;
  markSelectedSafe: () => unknown;
}

// `isSafeEntry`: the row's file is itself an Always Safe entry.
export function buildRowMenu(options: { hasSelection: boolean; isSafeEntry: boolean; actions: Partial<RowMenuActions> }): MenuEntry[] {
  const { hasSelection, isSafeEntry, actions } = options;
  const item = (text: string, id: string, action: (() => unknown) | undefined, enabled = true): MenuItem => ({
    type: 'item',
    text,
    id,
    enabled,
    ...(action ? { action } : {}),
  });
  return [
    item('Show in File Manager', 'row:reveal', actions.reveal),
    item('Show Selected in File Manager', 'row:reveal-selected', actions.revealSelected, hasSelection),
    separator,
    isSafeEntry
      ? item('Remove from Always Safe', 'row:safe-remove', actions.removeSafe)
      : item('Mark as Always Safe', 'row:safe-add', actions.addSafe),
    item('Mark Selected as Always Safe', 'row:safe-selected', actions.markSelectedSafe, hasSelection),
  ];
}

// The open context menu of a window (drawn by ContextMenu.svelte).
export interface OpenContextMenu {
  x: number;
  y: number;
  items: MenuEntry[];
}

export const contextMenu: Writable<OpenContextMenu | null> = writable<OpenContextMenu | null>(null);

// Pops up a menu at the pointer; its actions run through the handler like the menu bar's.
export function showContextMenu(handler: MenuHandler, items: MenuEntry[], point: { x: number; y: number }): void {
  contextMenu.set({ x: point.x, y: point.y, items: handler.registerMenuActions(items) });
}

// Accelerators ------------------------------------------------------------------------------------

export type AcceleratorTarget = { kind: 'item'; id: string } | { kind: 'predefined'; predefined: PredefinedKind };

// The enabled item whose accelerator the key press gives, searched in menu order.
export function findAcceleratorTarget(menus: TopMenu[], press: KeyPress): AcceleratorTarget | null {
  const walk = (entries: MenuEntry[]): AcceleratorTarget | null => {
    for (const entry of entries) {
      if (entry.type === 'submenu') {
        if (entry.enabled === false) continue;
        const found = walk(entry.items);
        if (found) return found;
      } else if (entry.type === 'item' || entry.type === 'predefined') {
        if (!entry.accelerator || !matchesKeyPress(parseAccelerator(entry.accelerator), press)) continue;
        if (entry.type === 'predefined') return { kind: 'predefined', predefined: entry.kind };
        if (entry.enabled !== false && entry.id) return { kind: 'item', id: entry.id };
      }
    }
    return null;
  };
  for (const menu of menus) {
    const found = walk(menu.items);
    if (found) return found;
  }
  return null;
}

// The menu bar's life in one window ---------------------------------------------------------------

export interface MenuBarState {
  isReady: boolean;
  error: string | null;
  unsubscribe: (() => void) | null;
}

type Subscribable = { subscribe(run: (value: unknown) => void): () => void };

export interface MenuBarDeps {
  handler: MenuHandler;
  listen: (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;
  // Every store whose change changes what the bar shows.
  sources: Subscribable[];
  build: () => TopMenu[];
  // Coalesces the rebuilds that one change sets off in several stores.
  schedule?: (run: () => void) => void;
}

export function createMenuBar(deps: MenuBarDeps) {
  const menus = writable<TopMenu[]>([]);
  const menuState = writable<MenuBarState>({ isReady: false, error: null, unsubscribe: null });
  const schedule = deps.schedule ?? queueMicrotask;
  let pending = false;

  function buildAppMenu(): void {
    menus.set(deps.handler.registerMenuActions(deps.build()));
  }

  function requestRebuild(): void {
    if (pending) return;
    pending = true;
    schedule(() => {
      pending = false;
      buildAppMenu();
    });
  }

  async function initMenu(): Promise<void> {
    menuState.get().unsubscribe?.();
    menuState.set({ isReady: false, error: null, unsubscribe: null });
    try {
      await deps.handler.listenMenuClicks(deps.listen);
      buildAppMenu();
      const stops = deps.sources.map((source) => {
        let first = true;
        return source.subscribe(() => {
          if (first) first = false;
          else requestRebuild();
        });
      });
      stops.push(await deps.listen('hotkey-change', () => requestRebuild()));
      const unsubscribe = () => {
        for (const stop of stops.splice(0)) stop();
        deps.handler.stopListening();
      };
      menuState.set({ isReady: true, error: null, unsubscribe });
    } catch (error) {
      menuState.set({ isReady: false, error: error instanceof Error ? error.message : String(error), unsubscribe: null });
    }
  }

  return { menus, menuState, initMenu, rebuild: buildAppMenu, stop: () => menuState.get().unsubscribe?.() };
}

export type MenuBar = ReturnType<typeof createMenuBar>;

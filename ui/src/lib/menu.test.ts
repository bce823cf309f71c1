import { describe, expect, it, vi } from 'vitest';

import { writable } from './store';

import { defaultHotkeys, entryId } from './hotkeys';
import {
  buildAppMenu,
  buildRowMenu,
  contextMenu,
  createMenuBar,
  createMenuHandler,
  findAcceleratorTarget,
  showContextMenu,
  type MenuEntry,
  type MenuItem,
  type MenuState,
  type TopMenu,
} from './menu';

const defaults = Object.fromEntries(defaultHotkeys.map((entry) => [entryId(entry), entry[entryId(entry)]]));
const hotkeyFor = (id: string) => defaults[id] ?? '';

function state(overrides: Partial<MenuState> = {}): MenuState {
  return {
    searchCards: [
      { id: 'duplicates', label: 'Duplicates' },
      { id: 'audio', label: 'Similarity' },
      { id: 'deepclean', label: 'Deep Clean' },
    ],
    currentSearchCard: 'audio',
    similarityModes: [
      { id: 'exact', label: 'Exact' },
      { id: 'similar', label: 'Similar' },
    ],
    audioMode: 'similar',
    similarityThreshold: 85,
    deepCleanModes: [{ id: 'dual_mono', label: 'Dual Mono' }],
    deepMode: 'dual_mono',
    recentDatabases: [],
    sourceOpen: false,
    sourceOpening: false,
    hasResults: false,
    searchRunning: false,
    isRemove: true,
    clickSelectsOne: true,
    showWaveform: true,
    showPlayColumn: false,
    filters: [],
    currentFilter: 'Relevant',
    ...overrides,
  };
}

const silent = { warn: () => undefined, error: () => undefined };

function items(entries: MenuEntry[]): MenuItem[] {
  return entries.flatMap((entry) => (entry.type === 'item' ? [entry] : entry.type === 'submenu' ? items(entry.items) : []));
}
const find = (menus: TopMenu[], id: string) => items(menus.flatMap((menu) => menu.items)).find((item) => item.id === id);
const texts = (entries: MenuEntry[]) => entries.map((entry) => (entry.type === 'separator' ? '—' : entry.text));

describe('the menu bar', () => {
  it('has the Linux menus, with the application items under Help, Edit and File', () => {
    const menus = buildAppMenu(state(), {}, hotkeyFor);
    expect(menus.map((menu) => menu.text)).toEqual(['File', 'Edit', 'Search', 'View', 'Help']);
    expect(texts(menus[0].items).at(-1)).toBe('Quit');
    expect(texts(menus[1].items).at(-1)).toBe('Preferences…');
    expect(texts(menus[4].items).at(-1)).toBe('About Velmara');
    const all = JSON.stringify(menus);
    for (const absent of ['Services', 'Hide', 'Show All', 'Soundminer RAM']) expect(all).not.toContain(absent);
  });

  it('shows the shortcuts of the hotkey list, and none where the list has none', () => {
    const menus = buildAppMenu(state(), {}, hotkeyFor);
    expect(find(menus, 'open')?.accelerator).toBe('CmdOrCtrl+O');
    expect(find(menus, 'openFolder')?.accelerator).toBe('Shift+CmdOrCtrl+R');
    expect(find(menus, 'search-type:deepclean')?.accelerator).toBe('CmdOrCtrl+4');
    expect(find(menus, 'saveResults')).not.toHaveProperty('accelerator');
    expect(find(menus, 'show-waveform')).not.toHaveProperty('accelerator');
  });

  it('lists usable recent databases only, the first with the Open Recent shortcut', () => {
    const recentDatabases = [
      { name: 'Main', url: 'sqlite:///db/Main.sqlite' },
      { name: 'Server', url: 'mysql://host/db' },
      { name: 'Select Database', url: 'sqlite:///x.sqlite' },
      { name: '', url: 'sqlite:///y.sqlite' },
      { name: 'Other', url: 'sqlite:///db/Other.sqlite' },
    ];
    const recent = buildAppMenu(state({ recentDatabases }), {}, hotkeyFor)[0].items[1];
    expect(recent.type === 'submenu' && recent.items.map((item) => (item as MenuItem).id)).toEqual([
      'recent:sqlite:///db/Main.sqlite',
      'recent:sqlite:///db/Other.sqlite',
    ]);
    expect(recent.type === 'submenu' && (recent.items[0] as MenuItem).accelerator).toBe('CmdOrCtrl+Shift+O');
    expect(recent.type === 'submenu' && (recent.items[1] as MenuItem).accelerator).toBeUndefined();
  });

  it.each([
    [{}, { close: false, saveResults: false, openSearch: true, cancelSearch: false, removeRecords: false, clearResults: false }],
    [{ sourceOpen: true, hasResults: true }, { close: true, saveResults: true, openSearch: true, cancelSearch: false, removeRecords: true, clearResults: true }],
    [{ sourceOpen: true, hasResults: true, searchRunning: true }, { close: true, saveResults: true, openSearch: false, cancelSearch: true, removeRecords: false, clearResults: false }],
    [{ sourceOpen: true, hasResults: true, sourceOpening: true }, { removeRecords: false }],
  ])('enables the items that fit the state %j', (overrides, expected) => {
    const menus = buildAppMenu(state(overrides), {}, hotkeyFor);
    for (const [id, enabled] of Object.entries(expected)) expect([id, find(menus, id)?.enabled]).toEqual([id, enabled]);
  });

  it('checks the current search card, the modes and the filter, and names the process item after the results', () => {
    const filters = [
      { id: 'Relevant', name: 'Relevant' },
      { id: 'spacer', name: '──────────' },
      { id: 'Basic', name: 'Duplicates' },
    ];
    const menus = buildAppMenu(state({ filters, currentFilter: 'Basic', isRemove: false, hasResults: true }), {}, hotkeyFor);
    expect(find(menus, 'search-type:audio')?.checked).toBe(true);
    expect(find(menus, 'search-type:duplicates')?.checked).toBe(false);
    expect(find(menus, 'audio-mode:similar')).toMatchObject({ text: 'Similar (at least 85%)', checked: true });
    expect(find(menus, 'filter:Basic')?.checked).toBe(true);
    expect(find(menus, 'removeRecords')?.text).toBe('Replace Metadata…');
    const filterMenu = menus[2].items.find((entry) => entry.type === 'submenu' && entry.text === 'Results Filter');
    expect(filterMenu?.type === 'submenu' && texts(filterMenu.items)).toEqual(['Relevant', '—', 'Duplicates']);
  });

  it('passes the flipped value to the check items', async () => {
    const setShowWaveform = vi.fn();
    const setClickSelectsOne = vi.fn();
    const handler = createMenuHandler(silent);
    handler.registerMenuActions(buildAppMenu(state(), { setShowWaveform, setClickSelectsOne }, hotkeyFor));
    await handler.runMenuAction('show-waveform');
    await handler.runMenuAction('click-selects-one');
    expect(setShowWaveform).toHaveBeenCalledWith(false);
    expect(setClickSelectsOne).toHaveBeenCalledWith(false);
  });
});

describe('the menu handler', () => {
  it('registers item actions by id, strips them from the description and warns about items without an id', async () => {
    const warn = vi.fn();
    const handler = createMenuHandler({ warn, error: () => undefined });
    const ran: string[] = [];
    const description = handler.registerMenuActions([
      { type: 'item', text: 'One', id: 'one', action: () => ran.push('one') },
      { type: 'submenu', text: 'More', items: [{ type: 'item', text: 'Two', id: 'two', action: () => ran.push('two') }] },
      { type: 'item', text: 'Lost', action: () => ran.push('lost') },
    ] satisfies MenuEntry[]);
    expect(JSON.stringify(description)).not.toContain('action');
    expect(warn).toHaveBeenCalledWith('Menu item "Lost" has an action but no id; it will not respond');
    handler.registerMenuActions([{ type: 'item', text: 'One again', id: 'one', action: () => ran.push('one again') }]);
    await handler.runMenuAction('one');
    await handler.runMenuAction('two');
    await handler.runMenuAction('nobody');
    expect(ran).toEqual(['one again', 'two']);
  });

  it('logs a failing action and keeps going', async () => {
    const error = vi.fn();
    const handler = createMenuHandler({ warn: () => undefined, error });
    handler.registerMenuActions([{ type: 'item', text: 'Bad', id: 'bad', action: () => Promise.reject(new Error('boom')) }]);
    await handler.runMenuAction('bad');
    expect(error).toHaveBeenCalledWith('Menu action "bad" failed:', expect.any(Error));
  });

  it('keeps exactly one "menu-click" listener however often it is installed', async () => {
    const listeners = new Set<(event: { payload: unknown }) => void>();
    const listen = async (_event: string, handler: (event: { payload: unknown }) => void) => {
      listeners.add(handler);
      return () => void listeners.delete(handler);
    };
    const handler = createMenuHandler(silent);
    const ran: unknown[] = [];
    handler.registerMenuActions([{ type: 'item', text: 'X', id: 'x', action: () => ran.push('x') }]);
    await handler.listenMenuClicks(listen);
    await handler.listenMenuClicks(listen);
    expect(listeners.size).toBe(1);
    for (const listener of listeners) listener({ payload: 'x' });
    await Promise.resolve();
    expect(ran).toEqual(['x']);
  });
});

describe('the row menu', () => {
  it('has four items and one separator on Linux, with the Always Safe item after the entry', () => {
    const plain = buildRowMenu({ hasSelection: false, isSafeEntry: false, actions: {} });
    expect(texts(plain)).toEqual([
      'Show in File Manager',
      'Show Selected in File Manager',
      '—',
      'Mark as Always Safe',
      'Mark Selected as Always Safe',
    ]);
    expect(plain.filter((entry) => entry.type === 'item' && entry.enabled === false).map((e) => (e as MenuItem).id)).toEqual([
      'row:reveal-selected',
      'row:safe-selected',
    ]);
    const safe = buildRowMenu({ hasSelection: true, isSafeEntry: true, actions: {} });
    expect((safe[3] as MenuItem).id).toBe('row:safe-remove');
    expect(safe.every((entry) => entry.type !== 'item' || entry.enabled)).toBe(true);
  });

  it('pops up at the pointer and runs its actions through the window handler', async () => {
    const handler = createMenuHandler(silent);
    const removed: string[] = [];
    const items = buildRowMenu({ hasSelection: false, isSafeEntry: true, actions: { removeSafe: () => removed.push('/lib/a.wav') } });
    showContextMenu(handler, items, { x: 40, y: 60 });
    const open = contextMenu.get();
    expect(open).toMatchObject({ x: 40, y: 60 });
    expect(JSON.stringify(open)).not.toContain('action');
    await handler.runMenuAction('row:safe-remove');
    expect(removed).toEqual(['/lib/a.wav']);
    contextMenu.set(null);
  });
});

describe('accelerators in the page', () => {
  const press = (key: string, mods: { ctrlKey?: boolean; shiftKey?: boolean; altKey?: boolean } = {}) => ({
    key,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    altKey: false,
    ...mods,
  });

  it('finds the enabled item of the accelerator, and the desktop items by their own keys', () => {
    const menus = buildAppMenu(state({ sourceOpen: true, hasResults: true }), {}, hotkeyFor);
    expect(findAcceleratorTarget(menus, press('k', { ctrlKey: true }))).toEqual({ kind: 'item', id: 'clearResults' });
    expect(findAcceleratorTarget(menus, press('R', { ctrlKey: true, shiftKey: true }))).toEqual({ kind: 'item', id: 'openFolder' });
    expect(findAcceleratorTarget(menus, press('4', { ctrlKey: true }))).toEqual({ kind: 'item', id: 'search-type:deepclean' });
    expect(findAcceleratorTarget(menus, press('q', { ctrlKey: true }))).toEqual({ kind: 'predefined', predefined: 'quit' });
    // Cancel is disabled while nothing runs: Escape reaches nobody.
    expect(findAcceleratorTarget(menus, press('Escape'))).toBeNull();
    expect(findAcceleratorTarget(buildAppMenu(state(), {}, hotkeyFor), press('k', { ctrlKey: true }))).toBeNull();
  });
});

describe('keeping the menu bar up to date', () => {
  function fakeEvents() {
    const listeners = new Map<string, Set<(event: { payload: unknown }) => void>>();
    return {
      count: (event: string) => listeners.get(event)?.size ?? 0,
      send: (event: string, payload: unknown) => listeners.get(event)?.forEach((listener) => listener({ payload })),
      listen: async (event: string, handler: (event: { payload: unknown }) => void) => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event)!.add(handler);
        return () => void listeners.get(event)!.delete(handler);
      },
    };
  }

  it('rebuilds once per change of a watched store or a "hotkey-change", and stops on request', async () => {
    const events = fakeEvents();
    const running = writable(false);
    const recent = writable<{ name: string; url: string }[]>([]);
    const build = vi.fn(() => buildAppMenu(state({ searchRunning: running.get(), recentDatabases: recent.get() }), {}, hotkeyFor));
    const bar = createMenuBar({ handler: createMenuHandler(silent), listen: events.listen, sources: [running, recent], build, schedule: (run) => run() });
    await bar.initMenu();
    expect(bar.menuState.get()).toMatchObject({ isReady: true, error: null });
    expect(build).toHaveBeenCalledTimes(1);
    running.set(true);
    expect(bar.menus.get()[2].items.find((entry) => entry.type === 'item' && entry.id === 'cancelSearch')).toMatchObject({ enabled: true });
    events.send('hotkey-change', { count: 31 });
    expect(build).toHaveBeenCalledTimes(3);
    bar.stop();
    running.set(false);
    events.send('hotkey-change', { count: 31 });
    expect(build).toHaveBeenCalledTimes(3);
    expect(events.count('menu-click')).toBe(0);
  });

  it('leaves one click listener after a second start, and reports a failed build', async () => {
    const events = fakeEvents();
    let fail = false;
    const bar = createMenuBar({
      handler: createMenuHandler(silent),
      listen: events.listen,
      sources: [],
      build: () => {
        if (fail) throw new Error('no menu');
        return [];
      },
    });
    await bar.initMenu();
    await bar.initMenu();
    expect(events.count('menu-click')).toBe(1);
    expect(events.count('hotkey-change')).toBe(1);
    fail = true;
    await bar.initMenu();
    expect(bar.menuState.get()).toMatchObject({ isReady: false, error: 'no menu' });
  });
});

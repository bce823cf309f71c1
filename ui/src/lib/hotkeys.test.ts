import { describe, expect, it } from 'vitest';

import { createHotkeys, defaultHotkeys, entryId, migrateHotkeys, shortcutName, shortcutRows, type HotkeyEntry } from './hotkeys';
import { memoryStorage } from './memoryStorage';

function setup(stored?: unknown) {
  const storage = memoryStorage(stored === undefined ? {} : { hotkeys: typeof stored === 'string' ? stored : JSON.stringify(stored) });
  const emitted: [string, unknown][] = [];
  const warnings: string[] = [];
  const api = createHotkeys({
    storage,
    emit: async (event, payload) => void emitted.push([event, payload]),
    warn: (message) => void warnings.push(message),
    now: () => 7,
  });
  return { storage, emitted, warnings, api };
}

const asMap = (list: HotkeyEntry[]) => Object.fromEntries(list.map((entry) => [entryId(entry), entry[entryId(entry)]]));
const idsOf = (list: HotkeyEntry[]) => list.map(entryId);

// The list an older version stored: 26 entries, Compare on 3, Cleanup on 4, Metadata on 5 and no
// Deep Clean.
function olderList(): HotkeyEntry[] {
  const older = defaultHotkeys
    .filter((entry) => !['searchDeepClean', 'toggleRowSelect', 'toggleSelectAll', 'lassoSelect', 'lassoUnselect'].includes(entryId(entry)))
    .map((entry) => ({ ...entry }));
  const set = (id: string, value: string) => (older.find((entry) => entryId(entry) === id)![id] = value);
  set('searchDatabaseCompare', 'CmdOrCtrl+3');
  set('searchCleanup', 'CmdOrCtrl+4');
  set('searchMetadata', 'CmdOrCtrl+5');
  return older;
}

describe('repairing and migrating the stored list', () => {
  it('moves an older list to Cleanup 3, Deep Clean 4, Metadata 5, Compare 6 and appends the missing defaults', () => {
    const stored = olderList();
    expect(stored).toHaveLength(26);
    const { list, changed } = migrateHotkeys(stored);
    expect(changed).toBe(true);
    const map = asMap(list);
    expect([map.searchCleanup, map.searchDeepClean, map.searchMetadata, map.searchDatabaseCompare]).toEqual([
      'CmdOrCtrl+3',
      'CmdOrCtrl+4',
      'CmdOrCtrl+5',
      'CmdOrCtrl+6',
    ]);
    expect(list).toHaveLength(31);
    expect(idsOf(list).slice(-5)).toEqual(['searchDeepClean', 'toggleRowSelect', 'toggleSelectAll', 'lassoSelect', 'lassoUnselect']);
  });

  it('runs the second search migration alone on lists that already had the first', () => {
    const stored = olderList().map((entry) => {
      const id = entryId(entry);
      if (id === 'searchCleanup') return { searchCleanup: 'CmdOrCtrl+3' };
      if (id === 'searchMetadata') return { searchMetadata: 'CmdOrCtrl+4' };
      if (id === 'searchDatabaseCompare') return { searchDatabaseCompare: 'CmdOrCtrl+5' };
      return entry;
    });
    const map = asMap(migrateHotkeys(stored).list);
    expect([map.searchMetadata, map.searchDatabaseCompare, map.searchDeepClean]).toEqual(['CmdOrCtrl+5', 'CmdOrCtrl+6', 'CmdOrCtrl+4']);
  });

  it('leaves Metadata on 4 alone when the list already has a Deep Clean entry', () => {
    const stored = defaultHotkeys.map((entry) => {
      const id = entryId(entry);
      if (id === 'searchMetadata') return { searchMetadata: 'CmdOrCtrl+4' };
      if (id === 'searchDatabaseCompare') return { searchDatabaseCompare: 'CmdOrCtrl+5' };
      if (id === 'searchDeepClean') return { searchDeepClean: '' };
      return { ...entry };
    });
    const { list, changed } = migrateHotkeys(stored);
    expect(changed).toBe(false);
    expect(asMap(list).searchMetadata).toBe('CmdOrCtrl+4');
  });

  it('clears the retired waveform shortcut but keeps one the user chose', () => {
    const withOld = defaultHotkeys.map((entry) => (entryId(entry) === 'toggleWaveform' ? { toggleWaveform: 'CmdOrCtrl+Shift+W' } : { ...entry }));
    expect(asMap(migrateHotkeys(withOld).list).toggleWaveform).toBe('');
    const chosen = defaultHotkeys.map((entry) => (entryId(entry) === 'toggleWaveform' ? { toggleWaveform: 'W' } : { ...entry }));
    expect(migrateHotkeys(chosen)).toEqual({ list: chosen, changed: false });
  });

  it('drops retired ids and elements that are not entries, keeping the user order', () => {
    const custom = [{ clearResults: 'CmdOrCtrl+L' }, { oldThing: 'X' }, 'plain text', {}, ...defaultHotkeys.filter((e) => entryId(e) !== 'clearResults')];
    const { list, changed } = migrateHotkeys(custom);
    expect(changed).toBe(true);
    expect(list[0]).toEqual({ clearResults: 'CmdOrCtrl+L' });
    expect(idsOf(list)).not.toContain('oldThing');
    expect(list).toHaveLength(31);
  });

  it.each([[[]], [null], ['text']])('replaces %j with the defaults', (stored) => {
    expect(migrateHotkeys(stored)).toEqual({ list: defaultHotkeys, changed: true });
  });
});

describe('the hotkeys store', () => {
  it('falls back to the defaults for an unreadable or empty stored list and writes them back', () => {
    for (const stored of ['{not json', '[]', '"text"']) {
      const { api, storage } = setup(stored);
      expect(api.store.get()).toEqual(defaultHotkeys);
      expect(JSON.parse(storage.data.get('hotkeys')!)).toEqual(defaultHotkeys);
    }
  });

  it('answers the stored accelerator, else the default, else nothing', () => {
    const { api } = setup([{ openDatabase: 'CmdOrCtrl+Shift+D' }]);
    expect(api.hotkeyFor('openDatabase')).toBe('CmdOrCtrl+Shift+D');
    expect(api.hotkeyFor('clearResults')).toBe('CmdOrCtrl+K');
    expect(api.hotkeyFor('saveResults')).toBe('');
  });

  it('writes only when the repair changed something', () => {
    const { api, storage } = setup(defaultHotkeys);
    const before = storage.writes();
    api.checkForNewDefaults();
    expect(storage.writes()).toBe(before);
    const stale = setup([{ openDatabase: 'CmdOrCtrl+O' }]);
    stale.api.checkForNewDefaults();
    expect(JSON.parse(stale.storage.data.get('hotkeys')!)).toHaveLength(31);
  });

  it('stores a changed shortcut in place and announces it', async () => {
    const { api, storage, emitted } = setup(defaultHotkeys);
    await api.setHotkey('clearResults', 'CmdOrCtrl+Shift+K');
    const stored = JSON.parse(storage.data.get('hotkeys')!) as HotkeyEntry[];
    expect(idsOf(stored)).toEqual(idsOf(defaultHotkeys));
    expect(asMap(stored).clearResults).toBe('CmdOrCtrl+Shift+K');
    expect(emitted).toEqual([['hotkey-change', { timestamp: 7, count: 31 }]]);
    await api.setHotkey('saveResults', 'CmdOrCtrl+Shift+S');
    expect(api.hotkeyFor('saveResults')).toBe('CmdOrCtrl+Shift+S');
    expect(api.store.get()).toHaveLength(32);
  });

  it('restores the defaults on reset and picks up another window\'s list on reload', async () => {
    const { api, storage } = setup([{ clearResults: 'X' }, ...defaultHotkeys.slice(0, 13)]);
    await api.resetAll();
    expect(api.store.get()).toEqual(defaultHotkeys);
    storage.data.set('hotkeys', JSON.stringify([{ clearResults: 'CmdOrCtrl+J' }]));
    api.reload();
    expect(api.hotkeyFor('clearResults')).toBe('CmdOrCtrl+J');
    storage.data.set('hotkeys', '{broken');
    api.reload();
    expect(api.hotkeyFor('clearResults')).toBe('CmdOrCtrl+J');
  });
});

describe('shortcut names', () => {
  it.each([
    ['openDatabase', 'Open Database'],
    ['revealSelectedFiles', 'Reveal Selected Files'],
    ['helpMenu', 'Help Menu'],
    ['some_id', 'Some id'],
    ['lassoUnselect', 'Drag to Unselect Multiple Rows'],
  ])('%s reads %s', (id, name) => {
    expect(shortcutName(id)).toBe(name);
  });
});

describe('the Shortcuts page rows', () => {
  it('splits mouse actions from keyboard shortcuts in the stored order and filters by id or name', () => {
    const all = shortcutRows(defaultHotkeys, '');
    expect(all.mouse.map((row) => row.id)).toEqual(['toggleRowSelect', 'toggleSelectAll', 'selectRange', 'unselectRange', 'lassoSelect', 'lassoUnselect']);
    expect(all.keyboard).toHaveLength(25);
    expect(all.keyboard[0]).toEqual({ id: 'openDatabase', name: 'Open Database', accelerator: 'CmdOrCtrl+O', mouse: false });
    const found = shortcutRows(defaultHotkeys, 'RANGE');
    expect(found.mouse.map((row) => row.name)).toEqual(['Select Range of Rows', 'Unselect Range of Rows']);
    expect(found.keyboard).toEqual([]);
    expect(shortcutRows(defaultHotkeys, 'multiple rows').mouse).toHaveLength(2);
    expect(shortcutRows(defaultHotkeys, 'reveal database').keyboard.map((row) => row.id)).toEqual(['revealDatabaseFolder']);
  });
});

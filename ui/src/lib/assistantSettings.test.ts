import { describe, expect, it } from 'vitest';

import { createAssistantSettings, normalizedKeys } from './assistantSettings';
import { createHotkeys } from './hotkeys';
import { memoryStorage } from './memoryStorage';
import { createPreferences, type Colors } from './preferences';
import { makeRow } from './results/fixtures';
import type { ResultRow } from './results/types';

function setup(rows: ResultRow[] = []) {
  const prefs = createPreferences({ storage: memoryStorage(), emit: async () => undefined, log: () => undefined });
  const hotkeys = createHotkeys({ storage: memoryStorage(), emit: async () => undefined, warn: () => undefined });
  const schemes: { name: string; colors: Colors }[] = [];
  const applied: Colors[] = [];
  const handlers = createAssistantSettings({
    prefs,
    results: {
      groups: () => [rows],
      setCheckedWhere: (test, checked) => {
        let changed = 0;
        for (const r of rows.filter(test)) {
          const isKept = r.algorithm.includes('Keep');
          if (!checked && !isKept) {
            r.algorithm = [...r.algorithm, 'Keep'];
            changed++;
          }
        }
        return changed;
      },
    },
    colors: {
      schemeNames: () => schemes.map((s) => s.name),
      saveColorScheme: async (name, colors) => {
        schemes.push({ name, colors });
        return name;
      },
      setColors: async (colors) => {
        applied.push(colors);
        prefs.setColors(colors);
      },
    },
    hotkeys: { list: () => hotkeys.store.get(), setHotkey: hotkeys.setHotkey },
  });
  return { handlers, prefs, hotkeys, schemes, applied };
}

describe('settings requests', () => {
  it('answers the search settings and stores match criteria with what they were', async () => {
    const { handlers, prefs } = setup();
    expect(Object.keys(handlers.settings())).toEqual(['match_criteria', 'ignore_filetype', 'preservation_order', 'tags']);
    await expect(handlers.set_match_criteria({ columns: [] })).rejects.toThrow('Give at least one column');
    const answer = await handlers.set_match_criteria({ columns: ['Filename', 'Duration'], ignore_filetype: true });
    expect(answer).toEqual({
      before: { columns: ['Filename', 'Channels', 'Duration'], ignore_filetype: false },
      after: { columns: ['Filename', 'Duration'], ignore_filetype: true },
      note: 'Search again to use them.',
    });
    expect(prefs.store.get().match_criteria).toEqual(['Filename', 'Duration']);
  });

  it('adds only full paths to Always Safe, unchecks the rows under them, and removes what is listed', async () => {
    const rows = [makeRow({ id: 1, path: 'D:\\Music', filename: 'a.wav' }), makeRow({ id: 2, path: '/other', filename: 'b.wav' })];
    const { handlers, prefs } = setup(rows);
    await expect(handlers.always_safe({ action: 'add', paths: ['  '] })).rejects.toThrow('Give the full paths to add or remove');
    await expect(handlers.always_safe({ action: 'add', paths: ['Music\\Drums', '/ok', 'x/y'] })).rejects.toThrow('Not full paths: Music\\Drums, x/y');
    await expect(handlers.always_safe({ action: 'rename', paths: ['/a'] })).rejects.toThrow('action is "list", "add" or "remove"');
    expect(prefs.store.get().safe_folders).toEqual([]);
    expect(await handlers.always_safe({ action: 'add', paths: [' D:\\Music ', '\\\\server\\share'] })).toEqual({
      added: 2,
      already_covered: 0,
      unchecked_on_screen: 1,
      always_safe: ['D:\\Music', '\\\\server\\share'],
    });
    expect(rows[0].algorithm).toContain('Keep');
    expect(rows[1].algorithm).not.toContain('Keep');
    expect(await handlers.always_safe({ action: 'remove', paths: ['D:\\Music', '/never'] })).toEqual({
      removed: ['D:\\Music'],
      not_on_list: ['/never'],
      always_safe: ['\\\\server\\share'],
    });
    expect(await handlers.always_safe({ action: 'list' })).toEqual({ always_safe: ['\\\\server\\share'] });
  });

  it('refuses an unknown colour or one that is not #RRGGBB and changes nothing; else keeps the old colours first', async () => {
    const { handlers, prefs, schemes, applied } = setup();
    const before = prefs.store.get().colors;
    await expect(handlers.set_theme({ colors: { accentColor: '#12345' } })).rejects.toThrow('accentColor: use #RRGGBB, not #12345');
    await expect(handlers.set_theme({ colors: { glow: '#123456' } })).rejects.toThrow('Unknown colour glow: get_theme lists them');
    expect(schemes).toEqual([]);
    expect(applied).toEqual([]);
    expect(await handlers.set_theme({ colors: { accentColor: '#AbCdEf' } })).toEqual({
      applied: { accentColor: '#AbCdEf' },
      saved_as: null,
      undo: 'The previous colours are saved as the scheme "Before AI Theme" in Preferences › Colors.',
    });
    expect(schemes).toEqual([{ name: 'Before AI Theme', colors: before }]);
    expect(prefs.store.get().colors).toEqual({ ...before, accentColor: '#AbCdEf' });
    expect((await handlers.set_theme({ colors: {}, name: 'Night' })).saved_as).toBe('Night');
    expect(handlers.get_theme().schemes).toEqual(['Before AI Theme', 'Before AI Theme', 'Night']);
    expect((handlers.get_theme().meaning as Record<string, string>).warningHover).toBe('Warning Hover Color');
  });

  it('sets shortcuts in order, refusing unknown actions and keys another action holds', async () => {
    const { handlers } = setup();
    expect(normalizedKeys(' Shift + CmdOrCtrl+k')).toBe('cmdorctrl+k+shift');
    const answer = await handlers.set_shortcuts({
      shortcuts: { toggleWaveform: 'CmdOrCtrl+Shift+W', togglePlayColumn: 'shift+cmdorctrl+w', fly: 'F2', clearResults: 'cmdorctrl + o', openSearch: 'CmdOrCtrl+S' },
    });
    expect(answer).toEqual({
      changed: [
        { action: 'toggleWaveform', from: '', to: 'CmdOrCtrl+Shift+W' },
        { action: 'openSearch', from: 'CmdOrCtrl+S', to: 'CmdOrCtrl+S' },
      ],
      refused: [
        { action: 'togglePlayColumn', keys: 'shift+cmdorctrl+w', why: 'Clashes with toggleWaveform' },
        { action: 'fly', keys: 'F2', why: 'Unknown action: list_shortcuts names them' },
        { action: 'clearResults', keys: 'cmdorctrl + o', why: 'Clashes with openDatabase' },
      ],
      undo: 'Reset All in Preferences › Hotkeys restores the defaults.',
    });
    const listed = handlers.list_shortcuts();
    expect(listed[0]).toEqual({ action: 'openDatabase', keys: 'CmdOrCtrl+O' });
    expect(listed.find((entry) => entry.action === 'toggleWaveform')?.keys).toBe('CmdOrCtrl+Shift+W');
  });
});

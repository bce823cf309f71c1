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

  it('stores Always Safe paths in their plain form, leaving out what a folder of the call or the list covers', async () => {
    const { handlers, prefs } = setup();
    await handlers.always_safe({ action: 'add', paths: ['/Lib/Keep'] });
    expect(await handlers.always_safe({ action: 'add', paths: ['/Lib/../SFX//Drums/', '/SFX/Drums/./Kicks', '/Lib/Keep/x.wav', 'D:\\Music\\..\\Score\\'] })).toEqual({
      added: 2,
      already_covered: 2,
      unchecked_on_screen: 0,
      always_safe: ['/Lib/Keep', '/SFX/Drums', 'D:\\Score'],
    });
    await expect(handlers.always_safe({ action: 'add', paths: '/Lib' })).rejects.toThrow('paths: use a list of texts, not "/Lib"');
    await expect(handlers.always_safe({ action: 'add', paths: ['/Lib', 3] })).rejects.toThrow('paths: use a list of texts');
    expect(prefs.store.get().safe_folders).toEqual(['/Lib/Keep', '/SFX/Drums', 'D:\\Score']);
  });

  it('refuses settings of the wrong kind and changes nothing', async () => {
    const { handlers, prefs, schemes } = setup();
    const before = structuredClone(prefs.store.get());
    await expect(handlers.set_match_criteria({ columns: ['Filename', 7] })).rejects.toThrow('columns: use a list of texts, not ["Filename",7]');
    await expect(handlers.set_match_criteria({ columns: ['Filename'], ignore_filetype: 'yes' })).rejects.toThrow('ignore_filetype: use true or false, not "yes"');
    await expect(handlers.set_theme({ colors: '#123456' })).rejects.toThrow('colors: use an object of colours, not "#123456"');
    await expect(handlers.set_theme({ colors: { accentColor: '#123456' }, name: 5 })).rejects.toThrow('name: use a text, not 5');
    await expect(handlers.set_shortcuts({ shortcuts: { openSearch: 5 } })).rejects.toThrow('shortcuts: use an object of texts, not {"openSearch":5}');
    expect(prefs.store.get()).toEqual(before);
    expect(schemes).toEqual([]);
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
    expect((await handlers.set_theme({ colors: { accentColor: '#101010' }, name: 'Night' })).saved_as).toBe('Night');
    expect(handlers.get_theme().schemes).toEqual(['Before AI Theme', 'Before AI Theme', 'Night']);
    expect((handlers.get_theme().meaning as Record<string, string>).warningHover).toBe('Warning Hover Color');
  });

  it('applies no theme and keeps "Before AI Theme" when the call names no colour or changes none', async () => {
    const { handlers, prefs, schemes, applied } = setup();
    const before = prefs.store.get().colors;
    const noColour = 'Give colors: at least one colour, as {key: "#RRGGBB"}: get_theme lists the keys';
    const cases: [unknown, string][] = [
      ['#123456', noColour],
      [['#123456'], noColour],
      [null, noColour],
      [{}, noColour],
      [{ colors: {} }, noColour],
      [{ colors: null, name: 'Night' }, noColour],
      [{ colors: ['#123456'] }, 'colors: use an object of colours, not ["#123456"]'],
    ];
    for (const [payload, error] of cases) await expect(handlers.set_theme(payload), JSON.stringify(payload)).rejects.toThrow(error);
    expect(schemes).toEqual([]);
    expect(applied).toEqual([]);
    expect(await handlers.set_theme({ colors: { accentColor: before.accentColor.toLowerCase() } })).toEqual({
      applied: {},
      saved_as: null,
      note: 'These are the colours already in use: nothing changed.',
    });
    expect(schemes, 'the colours an earlier call kept stay kept').toEqual([]);
    expect(prefs.store.get().colors).toEqual(before);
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
    expect(listed.find((entry) => entry.action === 'togglePlayColumn')?.keys, 'a refused change keeps its keys').toBe('');
    expect(listed[0]).toEqual({ action: 'openDatabase', keys: 'CmdOrCtrl+O' });
    expect(listed.find((entry) => entry.action === 'toggleWaveform')?.keys).toBe('CmdOrCtrl+Shift+W');
  });

  it('judges clashes on the planned map: keys another change gives up are free, keys a refusal keeps are not', async () => {
    const keys = (list: Record<string, unknown>[], action: string) => list.find((entry) => entry.action === action)?.keys;
    const swap = setup();
    const swapped = await swap.handlers.set_shortcuts({ shortcuts: { closeDatabase: 'CmdOrCtrl+O', openDatabase: 'CmdOrCtrl+W' } });
    expect(swapped.refused).toEqual([]);
    expect([keys(swap.handlers.list_shortcuts(), 'openDatabase'), keys(swap.handlers.list_shortcuts(), 'closeDatabase')]).toEqual(['CmdOrCtrl+W', 'CmdOrCtrl+O']);

    // closeDatabase cannot take openSearch's keys, so it keeps CmdOrCtrl+W, which openRecent then may not take.
    const chain = setup();
    const answer = await chain.handlers.set_shortcuts({ shortcuts: { openRecent: 'CmdOrCtrl+W', closeDatabase: 'CmdOrCtrl+S' } });
    expect(answer.changed).toEqual([]);
    expect(answer.refused).toEqual([
      { action: 'openRecent', keys: 'CmdOrCtrl+W', why: 'Clashes with closeDatabase' },
      { action: 'closeDatabase', keys: 'CmdOrCtrl+S', why: 'Clashes with openSearch' },
    ]);
    expect(keys(chain.handlers.list_shortcuts(), 'openRecent')).toBe('CmdOrCtrl+Shift+O');
  });
});

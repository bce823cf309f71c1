import { describe, expect, it } from 'vitest';

import { builtInSchemeNames, builtInSchemes, createColorSchemes, refreshBuiltInSchemes, schemeNameProblem, type ColorScheme } from './colorSchemes';
import { memoryStorage } from './memoryStorage';
import { defaultColors, type Colors } from './preferences';

const mine: Colors = { ...defaultColors, accentColor: '#00AA00' };

function setup(stored?: ColorScheme[]) {
  const storage = memoryStorage(stored ? { colorSchemes: JSON.stringify(stored) } : {});
  const emitted: [string, unknown][] = [];
  const warnings: string[] = [];
  const styles = new Map<string, string>();
  let colors: Colors = { ...mine };
  const api = createColorSchemes({
    storage,
    emit: async (event, payload) => void emitted.push([event, payload]),
    getColors: () => colors,
    storeColors: (next) => (colors = next),
    setStyle: (name, value) => void styles.set(name, value),
    warn: (message) => void warnings.push(message),
  });
  return { storage, emitted, warnings, styles, api, colors: () => colors };
}

const names = (list: ColorScheme[]) => list.map((scheme) => scheme.name);

describe('the built-in schemes', () => {
  it('are the 28 schemes, Default first, each with nine six-digit colours', () => {
    expect(builtInSchemes).toHaveLength(28);
    expect(builtInSchemeNames.slice(0, 3)).toEqual(['Default', 'Classic (v1)', 'Light Mode']);
    expect(builtInSchemes[0].colors).toEqual(defaultColors);
    for (const scheme of builtInSchemes) {
      expect(Object.keys(scheme.colors)).toHaveLength(9);
      for (const value of Object.values(scheme.colors)) expect(value).toMatch(/^#[0-9a-fA-F]{6}$/);
    }
  });

  it('refresh outdated built-ins in place, append missing ones and keep the user schemes where they are', () => {
    const outdated = builtInSchemes
      .filter((scheme) => scheme.name !== 'Eggplant')
      .map((scheme) => ({ name: scheme.name === 'Terminal' ? 'terminal' : scheme.name, colors: scheme.name === 'Terminal' ? { ...mine } : { ...scheme.colors } }));
    outdated.splice(2, 0, { name: 'Mine', colors: mine });
    const { list, changed } = refreshBuiltInSchemes(outdated);
    expect(changed).toBe(true);
    expect(list[2].name).toBe('Mine');
    expect(list.find((scheme) => scheme.name === 'Terminal')?.colors.textColor).toBe('#00f900');
    expect(list.at(-1)?.name).toBe('Eggplant');
    expect(list).toHaveLength(29);
    expect(refreshBuiltInSchemes(list)).toEqual({ list, changed: false });
  });

  it('writes the list only when the refresh changed it', () => {
    expect(JSON.parse(setup().storage.data.get('colorSchemes')!)).toHaveLength(28);
    const current = setup(builtInSchemes.map(({ name, colors }) => ({ name, colors })));
    expect(current.storage.writes()).toBe(0);
  });
});

describe('the user schemes', () => {
  it('refuses empty and built-in names, ignoring case, and replaces a scheme saved again under the same name', async () => {
    const { api, warnings, emitted } = setup();
    expect(await api.saveColorScheme('   ')).toBeUndefined();
    expect(await api.saveColorScheme('default')).toBeUndefined();
    expect(warnings).toEqual(['Cannot overwrite default color scheme: default']);
    expect(await api.saveColorScheme(' Night Edit ')).toBe('Night Edit');
    expect(await api.saveColorScheme('night edit', { ...mine, accentColor: '#FF0000' })).toBe('night edit');
    const saved = api.store.get().filter((scheme) => !builtInSchemeNames.includes(scheme.name));
    expect(saved).toEqual([{ name: 'Night Edit', colors: { ...mine, accentColor: '#FF0000' } }]);
    expect(emitted.map(([event]) => event)).toEqual(['color-scheme-saved', 'color-scheme-saved']);
  });

  it('loads a scheme by its exact name into the preferences and the document', async () => {
    const { api, emitted, styles, colors } = setup();
    expect(await api.loadColorScheme('light mode')).toBe(false);
    expect(await api.loadColorScheme('Light Mode')).toBe(true);
    expect(colors().primaryBg).toBe('#ffffff');
    expect(styles.get('--primary-bg')).toBe('#ffffff');
    expect(emitted).toEqual([['color-scheme-loaded', { name: 'Light Mode', colors: builtInSchemes[2].colors }]]);
  });

  it('deletes user schemes only', async () => {
    const { api, warnings, emitted } = setup();
    await api.saveColorScheme('Mine');
    expect(await api.deleteColorScheme('Terminal')).toBe(false);
    expect(warnings).toEqual(['Cannot delete default color scheme: Terminal']);
    expect(await api.deleteColorScheme('MINE')).toBe(true);
    expect(await api.deleteColorScheme('Mine')).toBe(false);
    expect(names(api.store.get())).toEqual(builtInSchemeNames);
    expect(emitted.at(-1)).toEqual(['color-scheme-deleted', { name: 'MINE' }]);
  });
});

describe('naming a scheme in the Save As dialog', () => {
  it.each([
    ['', 'Please enter a scheme name'],
    ['   ', 'Please enter a scheme name'],
    ['slate', 'A scheme with this name already exists'],
    ['my night', 'A scheme with this name already exists'],
    ['Fresh', null],
  ])('%j gives %j', (name, problem) => {
    expect(schemeNameProblem(name, [...builtInSchemes, { name: 'My Night', colors: mine }])).toBe(problem);
  });
});

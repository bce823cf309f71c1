import { describe, expect, it } from 'vitest';

import {
  applyColors,
  applyFontSize,
  contrastRatio,
  createColorSetters,
  derivedColors,
  migrateToNewDefaultColors,
  newDefaultColorsFlag,
  relativeLuminance,
  rgbOf,
  watchDerivedColors,
} from './colors';
import { builtInColors, builtInSchemes } from './colorSchemes';
import { memoryStorage } from './memoryStorage';
import { defaultColors, type Colors } from './preferences';

function styles() {
  const values = new Map<string, string>();
  return { values, setStyle: (name: string, value: string) => void values.set(name, value) };
}

const schemeColors = (name: string) => builtInSchemes.find((scheme) => scheme.name === name)!.colors;

describe('contrast', () => {
  it('follows the WCAG luminance and contrast ratio', () => {
    expect(relativeLuminance([255, 255, 255])).toBeCloseTo(1, 6);
    expect(relativeLuminance([0, 0, 0])).toBe(0);
    expect(contrastRatio(1, 0)).toBeCloseTo(21, 6);
    expect(contrastRatio(relativeLuminance(rgbOf('#777777')), 1)).toBeCloseTo(4.48, 2);
  });

  it.each([
    ['#FFB81C', [255, 184, 28]],
    ['#abc', [170, 187, 204]],
    ['rgb(12, 34, 56)', [12, 34, 56]],
    ['rgba(1, 2, 3, 0.5)', [1, 2, 3]],
    ['not a colour', [0, 0, 0]],
  ])('reads %s', (text, rgb) => {
    expect(rgbOf(text)).toEqual(rgb);
  });

  it('puts dark text on a yellow top bar when the text colour is white and the background dark', () => {
    const derived = derivedColors({
      topbar: rgbOf('#FFB81C'),
      accent: rgbOf('#f0a500'),
      warning: rgbOf('#b91c1c'),
      text: rgbOf('#ffffff'),
      primary: rgbOf('#2e3a47'),
    });
    expect(derived['--topbar-text']).toBe('var(--primary-bg)');
    expect(derived['--on-accent']).toBe('var(--primary-bg)');
    expect(derived['--on-warning']).toBe('var(--text-color)');
    // Yellow accent on a yellow bar cannot be read: the bar's text colour stands in.
    expect(derived['--topbar-accent']).toBe('var(--topbar-text)');
  });

  it.each([
    ['Default', { '--topbar-text': 'var(--text-color)', '--on-accent': 'var(--primary-bg)', '--topbar-accent': 'var(--accent-color)' }],
    ['Light Mode', { '--topbar-text': 'var(--text-color)', '--on-accent': 'var(--primary-bg)', '--on-warning': 'var(--primary-bg)' }],
    ['Handheld', { '--topbar-text': 'var(--primary-bg)', '--on-accent': 'var(--primary-bg)' }],
  ])('chooses the readable text colours of the %s scheme', (name, expected) => {
    const c = schemeColors(name);
    const derived = derivedColors({
      topbar: rgbOf(c.topbarColor),
      accent: rgbOf(c.accentColor),
      warning: rgbOf(c.warningColor),
      text: rgbOf(c.textColor),
      primary: rgbOf(c.primaryBg),
    });
    expect(derived).toMatchObject(expected);
  });

  it('recomputes only when one of the five colours changed', () => {
    const root = new Map<string, string>(Object.entries({ '--topbar-color': '#000000', '--accent-color': '#FFC629', '--warning-color': '#C62828', '--text-color': '#ffffff', '--primary-bg': '#000000' }));
    let changed = () => undefined as void;
    let writes = 0;
    const stop = watchDerivedColors({
      read: (name) => root.get(name) ?? '',
      setStyle: (name, value) => {
        writes += 1;
        root.set(name, value);
      },
      observe: (callback) => {
        changed = callback;
        return () => (changed = () => undefined);
      },
    });
    expect(root.get('--topbar-text')).toBe('var(--text-color)');
    changed();
    expect(writes).toBe(4);
    root.set('--topbar-color', '#ffffff');
    changed();
    expect(root.get('--topbar-text')).toBe('var(--primary-bg)');
    stop();
  });
});

describe('applying colours and sizes', () => {
  it('sets one variable per colour key and the six size variables', () => {
    const s = styles();
    applyColors({ primaryBg: '#010203', warningHover: '#ABCDEF' }, s.setStyle);
    expect(Object.fromEntries(s.values)).toEqual({ '--primary-bg': '#010203', '--warning-hover': '#ABCDEF' });
    applyFontSize(12, s.setStyle);
    expect(s.values.get('--font-size')).toBe('12px');
    expect(s.values.get('--font-size-xs')).toBe('8px');
    expect(s.values.get('--font-size-xl')).toBe('20px');
    applyFontSize(13.3, s.setStyle);
    expect(s.values.get('--font-size-sm')).toBe('10.3px');
  });

  it('applies the other keys when one fails', () => {
    const set: string[] = [];
    const errors: string[] = [];
    applyColors(
      { primaryBg: '#000000', textColor: '#ffffff' },
      (name) => {
        if (name === '--primary-bg') throw new Error('no');
        set.push(name);
      },
      (message) => void errors.push(message),
    );
    expect(set).toEqual(['--text-color']);
    expect(errors).toHaveLength(1);
  });

  it('stores, applies and announces a colour change, and resets to the defaults', async () => {
    let colors: Colors = { ...defaultColors, accentColor: '#123456' };
    const s = styles();
    const emitted: [string, unknown][] = [];
    const textColors: string[] = [];
    const setters = createColorSetters({
      getColors: () => colors,
      storeColors: (next) => (colors = next),
      setStyle: s.setStyle,
      emit: async (event, payload) => void emitted.push([event, payload]),
      applyTextColor: (color) => void textColors.push(color),
      defaults: builtInColors('default'),
    });
    await setters.setColor('textColor', '#FAFAFA');
    expect(colors).toMatchObject({ textColor: '#FAFAFA', accentColor: '#123456' });
    expect(s.values.get('--text-color')).toBe('#FAFAFA');
    expect(textColors).toEqual(['#FAFAFA']);
    expect(emitted).toEqual([['color-updated', { colorKey: 'textColor', cssVariable: '--text-color', newColor: '#FAFAFA' }]]);
    await setters.resetColors();
    expect(colors).toEqual(defaultColors);
    expect(emitted).toHaveLength(10);
    expect(emitted[5]).toEqual(['color-updated', { colorKey: 'accentColor', cssVariable: '--accent-color', newColor: '#FFC629' }]);
  });
});

describe('the one-time move to the current default colours', () => {
  const schemes = { classic: builtInColors('classic'), defaults: builtInColors('default') };
  const upper = (colors: Colors) => Object.fromEntries(Object.entries(colors).map(([k, v]) => [k, v.toUpperCase()])) as unknown as Colors;

  it('moves Classic (v1) colours in any letter case, and the earlier default backgrounds, once', () => {
    const storage = memoryStorage();
    expect(migrateToNewDefaultColors(upper(schemes.classic), storage, schemes)).toEqual(defaultColors);
    expect(storage.data.get(newDefaultColorsFlag)).toBe('1');
    expect(migrateToNewDefaultColors(schemes.classic, storage, schemes)).toBeUndefined();
    const earlier = { ...defaultColors, primaryBg: '#171a1f', secondaryBg: '#292E36', topbarColor: '#101317' };
    expect(migrateToNewDefaultColors(earlier, memoryStorage(), schemes)).toEqual(defaultColors);
  });

  it('keeps colours the user changed, and does nothing without colours or storage', () => {
    expect(migrateToNewDefaultColors({ ...schemes.classic, accentColor: '#00ff00' }, memoryStorage(), schemes)).toBeUndefined();
    expect(migrateToNewDefaultColors(undefined, memoryStorage(), schemes)).toBeUndefined();
    const broken = { getItem: () => null, setItem: () => { throw new Error('full'); } };
    expect(migrateToNewDefaultColors(schemes.classic, broken, schemes)).toBeUndefined();
  });
});

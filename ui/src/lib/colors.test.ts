import { describe, expect, it } from 'vitest';

import {
  applyColors,
  applyFontSize,
  contrastRatio,
  createColorSetters,
  cssVariableFor,
  derivedColors,
  largeTextContrast,
  migrateToNewDefaultColors,
  newDefaultColorsFlag,
  relativeLuminance,
  rgbOf,
  schemeRgb,
  textContrast,
  watchDerivedColors,
  type Rgb,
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
    // Yellow accent on a yellow bar cannot be read: it is moved toward the bar's (dark) text.
    const accent = rgbOf(derived['--topbar-accent']);
    expect(contrastRatio(relativeLuminance(accent), relativeLuminance(rgbOf('#FFB81C')))).toBeGreaterThanOrEqual(textContrast);
    expect(relativeLuminance(accent)).toBeLessThan(relativeLuminance(rgbOf('#f0a500')));
  });

  it.each([
    ['Default', { '--topbar-text': 'var(--text-color)', '--on-accent': 'var(--primary-bg)', '--topbar-accent': 'var(--accent-color)' }],
    ['Light Mode', { '--topbar-text': 'var(--text-color)', '--on-accent': 'var(--primary-bg)', '--on-warning': 'var(--primary-bg)' }],
    // Neither the text colour nor the background reads on Handheld's dark green: lightened (on the
    // bar further, to read on the washes of its controls too).
    ['Handheld', { '--topbar-text': '#f7faed', '--on-accent': '#c4d77a' }],
  ])('chooses the readable text colours of the %s scheme', (name, expected) => {
    const c = schemeColors(name);
    expect(derivedColors(schemeRgb(c))).toMatchObject(expected);
  });

  it('recomputes only when one of the colours it reads changed', () => {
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
    const once = writes;
    changed();
    expect(writes).toBe(once);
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

// Every built-in scheme, with its derived colours, read as the page's style sheets use them.
describe('contrast of every built-in scheme', () => {
  type Vars = Record<string, string>;
  // The scheme's variables, the derived ones and those the style sheets declare for a part of
  // the page (such as the Preferences window's own), each as its rule gives it.
  const schemeVars = (colors: Colors): Vars => {
    const vars: Vars = {};
    for (const [key, value] of Object.entries(colors)) vars[cssVariableFor(key)] = value;
    return { ...declaredVars, ...vars, ...derivedColors(schemeRgb(colors)) };
  };
  // A colour expression of the style sheets as RGB over `under`: hex, var() with its fallback,
  // color-mix() in srgb with a colour or transparent.
  function resolve(expression: string, vars: Vars, under: Rgb): Rgb | null {
    const text = expression.trim();
    if (/^#[0-9a-f]{3,8}$/i.test(text)) return rgbOf(text);
    const variable = /^var\((--[\w-]+)(?:,\s*(.+))?\)$/.exec(text);
    if (variable) {
      const value = vars[variable[1]];
      if (value !== undefined) return resolve(value, vars, under);
      return variable[2] ? resolve(variable[2], vars, under) : null;
    }
    const rgba = /^rgba?\(\s*(\d+),\s*(\d+),\s*(\d+)(?:,\s*([\d.]+))?\s*\)$/.exec(text);
    if (rgba) {
      const alpha = rgba[4] === undefined ? 1 : Number(rgba[4]);
      return [1, 2, 3].map((i) => Number(rgba[i]) * alpha + under[i - 1] * (1 - alpha)) as Rgb;
    }
    const mixed = /^color-mix\(in srgb,\s*(.+?)\s+(\d+)%,\s*(.+)\)$/.exec(text);
    if (mixed) {
      const first = resolve(mixed[1], vars, under);
      const second = mixed[3] === 'transparent' ? under : resolve(mixed[3], vars, under);
      if (!first || !second) return null;
      const t = Number(mixed[2]) / 100;
      return [0, 1, 2].map((i) => first[i] * t + second[i] * (1 - t)) as Rgb;
    }
    return null;
  }
  const ratio = (a: Rgb, b: Rgb) => contrastRatio(relativeLuminance(a), relativeLuminance(b));

  const surfaces: [string, string, number][] = [
    ['--text-color', '--primary-bg', textContrast],
    ['--text-color', '--secondary-bg', textContrast],
    ['--muted-text', '--primary-bg', textContrast],
    ['--muted-text', '--secondary-bg', textContrast],
    ['--accent-text', '--primary-bg', textContrast],
    ['--accent-text', '--secondary-bg', textContrast],
    ['--warning-text', '--primary-bg', textContrast],
    ['--success-text', '--primary-bg', textContrast],
    ['--success-text', '--secondary-bg', textContrast],
    ['--topbar-text', '--topbar-color', textContrast],
    ['--topbar-muted', '--topbar-color', textContrast],
    ['--topbar-accent', '--topbar-color', textContrast],
    ['--on-accent', '--accent-color', textContrast],
    ['--on-warning', '--warning-color', textContrast],
  ];
  it.each(builtInSchemes.map((scheme) => [scheme.name, scheme.colors] as const))('%s: every derived text colour reads on its surface', (_name, colors) => {
    const vars = schemeVars(colors);
    const low = surfaces
      .map(([fg, bg, min]) => {
        const back = resolve(`var(${bg})`, vars, [0, 0, 0])!;
        return { pair: `${fg} on ${bg}`, value: ratio(resolve(`var(${fg})`, vars, back)!, back), min };
      })
      .filter(({ value, min }) => value < min);
    expect(low.join('\n')).toBe('');
  });

  // The page's style rules: a rule's text colour against its own background, or the surface its
  // derived colour is named for, or both panels.
  const sources = import.meta.glob(['../**/*.svelte', '../**/*.css'], { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
  interface Rule {
    file: string;
    selector: string;
    color: string;
    background: string | null;
    large: boolean;
  }
  const rules: Rule[] = [];
  const declaredVars: Vars = {};
  for (const source of Object.values(sources))
    for (const match of source.matchAll(/(?:^|[;{\s])(--[\w-]+):\s*([^;{}]+);/g)) declaredVars[match[1]] ??= match[2].trim();
  for (const [file, source] of Object.entries(sources)) {
    const css = file.endsWith('.css') ? source : (/<style[^>]*>([\s\S]*?)<\/style>/.exec(source)?.[1] ?? '');
    for (const match of css.replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
      const body = match[2];
      const color = /(?:^|[;\s])color:\s*([^;]+)/.exec(body)?.[1];
      if (!color) continue;
      const background = /(?:^|[;\s])background(?:-color)?:\s*([^;]+)/.exec(body)?.[1] ?? null;
      const large = /font-size:\s*var\(--font-size-(lg|xl)\)/.test(body) || /icon|arrow|glyph/.test(match[1]);
      rules.push({ file: file.replace(/^\.\.\//, ''), selector: match[1].trim(), color: color.trim(), background, large });
    }
  }

  it('finds the style rules', () => {
    expect(rules.length).toBeGreaterThan(50);
  });

  // A property of a rule as the style sheet of `file` declares it.
  function declared(file: string, selector: string, property: 'color' | 'background'): string {
    const source = sources[`../${file}`];
    const css = (file.endsWith('.css') ? source : (/<style[^>]*>([\s\S]*?)<\/style>/.exec(source ?? '')?.[1] ?? '')).replace(/\/\*[\s\S]*?\*\//g, '');
    for (const match of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
      if (!match[1].split(',').some((part) => part.trim() === selector)) continue;
      const found = new RegExp(`(?:^|[;\\s])${property === 'color' ? 'color' : 'background(?:-color)?'}:\\s*([^;]+)`).exec(match[2]);
      if (found) return found[1].trim();
    }
    throw new Error(`${file} declares no ${property} for ${selector}`);
  }

  // The controls people read most, each as its text and the surfaces under it (innermost first,
  // each laid over the next), from the rules that draw them.
  const footer = 'results/ResultsFooter.svelte';
  const table = 'results/ResultsTable.svelte';
  const sheet = 'main/SearchWindow.svelte';
  const prefsWindow = 'Preferences.svelte';
  const segmented = 'main/Segmented.svelte';
  const metadataFooter = 'results/MetadataFooterFields.svelte';
  const toggle = 'main/Toggle.svelte';
  const rowSurfaces = (file: string): string[][] => [
    [declared(file, '.row', 'background')],
    [declared(file, '.row.band', 'background')],
    [declared(file, '.row:hover', 'background')],
    [declared(file, '.row.selected', 'background')],
  ];
  const controls: { control: string; text: string; surfaces: string[][]; min: number }[] = [
    { control: 'footer filter button', text: declared(footer, '.filter-button', 'color'), surfaces: [[declared(footer, '.filter-button', 'background')]], min: textContrast },
    { control: 'footer filter count', text: declared(footer, '.count', 'color'), surfaces: [[declared(footer, '.filter-button', 'background')]], min: textContrast },
    { control: 'footer filter caret', text: declared(footer, '.caret', 'color'), surfaces: [[declared(footer, '.filter-button', 'background')]], min: largeTextContrast },
    { control: 'footer buttons', text: declared(footer, '.action', 'color'), surfaces: [[declared(footer, '.action', 'background')]], min: textContrast },
    { control: 'footer process button', text: declared(footer, '.primary', 'color'), surfaces: [[declared(footer, '.primary', 'background')]], min: textContrast },
    { control: 'waveform toggle', text: declared(footer, '.tool', 'color'), surfaces: [[declared(footer, '.footer', 'background')]], min: largeTextContrast },
    {
      control: 'waveform toggle, pressed',
      text: declared(footer, '.tool.pressed', 'color'),
      surfaces: [[declared(footer, '.tool.pressed', 'background'), declared(footer, '.footer', 'background')]],
      min: largeTextContrast,
    },
    ...(['.card', '.card-detail'] as const).flatMap((selector) =>
      ['.card', '.card.active'].map((card) => ({
        control: `Search window ${selector.slice(1)} on ${card.slice(1)}`,
        text: declared(sheet, selector, 'color'),
        surfaces: [[declared(sheet, card, 'background'), declared(sheet, '.sheet', 'background')]],
        min: textContrast,
      })),
    ),
    {
      control: 'Search window chosen card title',
      text: declared(sheet, '.card.active .card-head', 'color'),
      surfaces: [[declared(sheet, '.card.active', 'background'), declared(sheet, '.sheet', 'background')]],
      min: textContrast,
    },
    { control: 'Search window hint', text: declared(sheet, '.hint', 'color'), surfaces: [[declared(sheet, '.footer', 'background'), declared(sheet, '.sheet', 'background')]], min: textContrast },
    {
      control: 'Search window buttons',
      text: declared(sheet, '.button', 'color'),
      surfaces: [[declared(sheet, '.button', 'background'), declared(sheet, '.footer', 'background'), declared(sheet, '.sheet', 'background')]],
      min: textContrast,
    },
    { control: 'Search window Search button', text: declared(sheet, '.button.primary', 'color'), surfaces: [[declared(sheet, '.button.primary', 'background')]], min: textContrast },
    { control: 'Preferences sidebar title', text: declared(prefsWindow, '.sidebar-title', 'color'), surfaces: [[declared(prefsWindow, '.sidebar', 'background')]], min: textContrast },
    { control: 'Preferences sidebar page', text: declared(prefsWindow, '.page-button', 'color'), surfaces: [[declared(prefsWindow, '.sidebar', 'background')]], min: textContrast },
    {
      control: 'Preferences sidebar page, shown',
      text: declared(prefsWindow, '.page-button.active', 'color'),
      surfaces: [[declared(prefsWindow, '.page-button.active', 'background'), declared(prefsWindow, '.sidebar', 'background')]],
      min: textContrast,
    },
    {
      control: 'Basic / Deep switch',
      text: declared(segmented, 'button', 'color'),
      surfaces: [[declared(segmented, '.segmented', 'background'), declared(sheet, '.footer', 'background'), declared(sheet, '.sheet', 'background')]],
      min: textContrast,
    },
    { control: 'metadata footer labels', text: declared(metadataFooter, '.label', 'color'), surfaces: [[declared(footer, '.footer', 'background')]], min: textContrast },
    {
      control: 'metadata footer Case sensitive',
      text: declared(metadataFooter, '.fields :global(.toggle)', 'color'),
      surfaces: [[declared(toggle, '.toggle', 'background'), declared(footer, '.footer', 'background')], [declared(toggle, '.toggle.on', 'background'), declared(footer, '.footer', 'background')]],
      min: textContrast,
    },
    { control: 'found text', text: declared(table, 'mark', 'color'), surfaces: [[declared(table, 'mark', 'background')]], min: textContrast },
    { control: 'column headers', text: declared(table, '.head', 'color'), surfaces: [[declared(table, '.head', 'background')]], min: textContrast },
    { control: 'column header on hover', text: declared(table, '.head:hover', 'color'), surfaces: [[declared(table, '.head', 'background')]], min: textContrast },
    { control: 'row text', text: declared(table, '.row', 'color'), surfaces: rowSurfaces(table), min: textContrast },
    { control: 'unchecked row text', text: declared(table, '.row:not(.checked) .cell:not(.check)', 'color'), surfaces: rowSurfaces(table), min: textContrast },
    { control: 'Why text of a kept copy', text: declared(table, '.why.kept', 'color'), surfaces: rowSurfaces(table), min: textContrast },
  ];

  it.each(builtInSchemes.map((scheme) => [scheme.name, scheme.colors] as const))('%s: the controls read on their surfaces', (_name, colors) => {
    const vars = schemeVars(colors);
    const low: string[] = [];
    for (const { control, text, surfaces, min } of controls) {
      for (const layers of surfaces) {
        const back = layers.reduceRight<Rgb>((under, layer) => resolve(layer, vars, under)!, resolve('var(--primary-bg)', vars, [0, 0, 0])!);
        const value = ratio(resolve(text, vars, back)!, back);
        if (value < min) low.push(`${control}: ${text} on ${layers.join(' over ')} ${value.toFixed(2)}`);
      }
    }
    expect(low.join('\n')).toBe('');
  });

  it('draws no text in a fixed colour', () => {
    const fixed = rules.filter((rule) => /#[0-9a-f]{3,8}\b|rgba?\(/i.test(rule.color.replace(/var\([^()]*\)/g, '')));
    expect(fixed.map((rule) => `${rule.file} ${rule.selector}: ${rule.color}`)).toEqual([]);
  });

  it.each(builtInSchemes.map((scheme) => [scheme.name, scheme.colors] as const))('%s: each rule\'s text reads on its background', (_name, colors) => {
    const vars = schemeVars(colors);
    const low: string[] = [];
    for (const rule of rules) {
      if (/^(inherit|currentColor|transparent)$/i.test(rule.color)) continue;
      const named = /--topbar-/.test(rule.color) ? ['--topbar-color'] : /--on-accent/.test(rule.color) ? ['--accent-color'] : /--on-warning/.test(rule.color) ? ['--warning-color'] : ['--primary-bg', '--secondary-bg'];
      const backs = rule.background && !/transparent|gradient|none/.test(rule.background) ? [rule.background] : named.map((name) => `var(${name})`);
      for (const back of backs) {
        // A translucent background lies over the surface the rule's colour is named for.
        const under = resolve(back, vars, resolve(`var(${named[0]})`, vars, [0, 0, 0])!);
        const fore = under && resolve(rule.color, vars, under);
        if (!under || !fore) continue;
        const value = ratio(fore, under);
        if (value < (rule.large ? largeTextContrast : textContrast)) low.push(`${rule.file} ${rule.selector}: ${rule.color} on ${back} ${value.toFixed(2)}`);
      }
    }
    expect(low.join('\n')).toBe('');
  });
});

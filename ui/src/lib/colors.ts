// The nine interface colours and the text size as style variables of a window's document, the
// contrast colours derived from them (WCAG 2.x luminance and contrast), the colour setters that
// announce each change to the other window, and the one-time move to the current defaults.
import type { Colors } from './preferences';

export type ColorKey = keyof Colors;

export const colorKeys: { key: ColorKey; label: string }[] = [
  { key: 'primaryBg', label: 'Primary Background' },
  { key: 'secondaryBg', label: 'Secondary Background' },
  { key: 'textColor', label: 'Text Color' },
  { key: 'topbarColor', label: 'Topbar Color' },
  { key: 'accentColor', label: 'Accent Color' },
  { key: 'hoverColor', label: 'Hover Color' },
  { key: 'warningColor', label: 'Warning Color' },
  { key: 'warningHover', label: 'Warning Hover Color' },
  { key: 'inactiveColor', label: 'Inactive Color' },
];

export type SetStyle = (variable: string, value: string) => void;

// primaryBg -> --primary-bg
export function cssVariableFor(colorKey: string): string {
  return `--${colorKey.replace(/[A-Z]/g, (letter) => `-${letter.toLowerCase()}`)}`;
}

export function applyColors(colors: Partial<Colors>, setStyle: SetStyle, log: (message: string, error: unknown) => void = console.error): void {
  for (const [key, value] of Object.entries(colors)) {
    if (typeof value !== 'string') continue;
    try {
      setStyle(cssVariableFor(key), value);
    } catch (error) {
      log(`Could not apply the colour ${key}:`, error);
    }
  }
}

// The six size variables of a text size n: n, n-4, n-3, n-2, n+2 and n+8 pixels.
export function applyFontSize(size: number, setStyle: SetStyle): void {
  setStyle('--font-size', `${size}px`);
  const offsets: [string, number][] = [['xs', -4], ['sm', -3], ['md', -2], ['lg', 2], ['xl', 8]];
  for (const [name, offset] of offsets) setStyle(`--font-size-${name}`, `${Math.round((size + offset) * 10) / 10}px`);
}

// Contrast ---------------------------------------------------------------------------------------

export type Rgb = [number, number, number];

// The three channels of a "#rrggbb" / "#rgb" colour or of the first three numbers of a functional
// form ("rgb(1, 2, 3)"); black for anything else.
export function rgbOf(text: string): Rgb {
  const value = text.trim();
  const long = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})/i.exec(value);
  if (long) return [parseInt(long[1], 16), parseInt(long[2], 16), parseInt(long[3], 16)];
  const short = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i.exec(value);
  if (short) return [parseInt(short[1] + short[1], 16), parseInt(short[2] + short[2], 16), parseInt(short[3] + short[3], 16)];
  const numbers = value.match(/-?\d+(\.\d+)?/g);
  if (/^[a-z]+\(/i.test(value) && numbers && numbers.length >= 3) return [Number(numbers[0]), Number(numbers[1]), Number(numbers[2])];
  return [0, 0, 0];
}

export function relativeLuminance([r, g, b]: Rgb): number {
  const linear = (channel: number) => {
    const c = channel / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

export function contrastRatio(first: number, second: number): number {
  const [light, dark] = first >= second ? [first, second] : [second, first];
  return (light + 0.05) / (dark + 0.05);
}

export interface DerivedColors {
  '--topbar-text': string;
  '--on-accent': string;
  '--on-warning': string;
  '--topbar-accent': string;
  // Scheme colours used as text, moved toward the text colour until they read on the panels and
  // the tints over them; `--strong-text` is the text colour itself, moved where it does not.
  '--topbar-muted': string;
  '--strong-text': string;
  '--muted-text': string;
  '--dim-text': string;
  '--accent-text': string;
  '--warning-text': string;
  '--success-text': string;
}

export interface SchemeRgb {
  topbar: Rgb;
  accent: Rgb;
  warning: Rgb;
  text: Rgb;
  primary: Rgb;
  secondary?: Rgb;
  inactive?: Rgb;
  warningHover?: Rgb;
}

// Text needs 4.5:1 against what it stands on; large text and icons 3:1.
export const textContrast = 4.5;
export const largeTextContrast = 3;
// The kept rows' green, darkened or lightened per scheme.
export const keeperGreen = '#3fb950';

const hex = (rgb: Rgb) => `#${rgb.map((c) => Math.round(Math.min(255, Math.max(0, c))).toString(16).padStart(2, '0')).join('')}`;

function mix(from: Rgb, to: Rgb, t: number): Rgb {
  return [0, 1, 2].map((i) => from[i] + (to[i] - from[i]) * t) as Rgb;
}

function contrastOf(a: Rgb, b: Rgb): number {
  return contrastRatio(relativeLuminance(a), relativeLuminance(b));
}

const white: Rgb = [255, 255, 255];
const black: Rgb = [0, 0, 0];

// `colour` when it reaches `min` on every background, else the first step of it toward `toward`
// that does, else toward black or white, whichever of the two reads better on the backgrounds.
export function readableOn(colour: Rgb, backgrounds: Rgb[], toward?: Rgb, min = textContrast): Rgb {
  const worst = (c: Rgb) => Math.min(...backgrounds.map((b) => contrastOf(c, b)));
  if (worst(colour) >= min) return colour;
  const extreme = worst(black) >= worst(white) ? black : white;
  for (const target of toward && worst(toward) >= min ? [toward, extreme] : [extreme]) {
    for (let step = 1; step <= 20; step++) {
      const candidate = mix(colour, target, step / 20).map(Math.round) as Rgb;
      if (worst(candidate) >= min) return candidate;
    }
  }
  return extreme;
}

// What text stands on in the panels: both panel colours, each under the light and dark washes
// of cards, buttons and bars (up to 12 % white, 22 % black), a chosen card or a switched-on
// toggle (up to 16 % accent) and a selected row (24 % accent).
export function tintedSurfaces(colors: SchemeRgb): Rgb[] {
  const panels = [colors.primary, colors.secondary ?? colors.primary];
  return [
    ...panels.flatMap((panel) => [panel, mix(panel, white, 0.12), mix(panel, black, 0.22), mix(panel, colors.accent, 0.09), mix(panel, colors.accent, 0.16)]),
    mix(colors.primary, colors.accent, 0.24),
  ].map((rgb) => rgb.map(Math.round) as Rgb);
}

// The text colour on each coloured surface: the text colour when it contrasts at least as much as
// the primary background does, else the primary background. The text, muted, accent, warning
// and keeper colours used as text on the panels (and the muted one on the top bar) are adjusted
// until they reach 4.5:1 on every tinted surface there.
export function derivedColors(colors: SchemeRgb): DerivedColors {
  const text = relativeLuminance(colors.text);
  const primary = relativeLuminance(colors.primary);
  const onChoice = (surface: Rgb) => {
    const l = relativeLuminance(surface);
    return contrastRatio(l, text) >= contrastRatio(l, primary) ? 'text' : 'primary';
  };
  // The better of the two for the surface, or, when even that stays under 4.5:1 on it or on the
  // tints over it, it moved toward black or white.
  const onRgb = (surfaces: Rgb[]) => readableOn(onChoice(surfaces[0]) === 'text' ? colors.text : colors.primary, surfaces);
  const on = (surfaces: Rgb[]) => {
    const choice = onChoice(surfaces[0]);
    const chosen = choice === 'text' ? colors.text : colors.primary;
    if (surfaces.every((surface) => contrastOf(chosen, surface) >= textContrast)) return choice === 'text' ? 'var(--text-color)' : 'var(--primary-bg)';
    return hex(onRgb(surfaces));
  };
  // The bar, the light washes of its controls (a pill on a button: up to 16 % white) and a chosen
  // entry on it (16 % accent).
  const topbars = [colors.topbar, mix(colors.topbar, white, 0.16), mix(colors.topbar, colors.accent, 0.16)].map((rgb) => rgb.map(Math.round) as Rgb);
  const topbarText = onRgb(topbars);

  const panels = tintedSurfaces(colors);
  const inactive = colors.inactive ?? colors.text;
  const strong = readableOn(colors.text, panels);
  return {
    '--topbar-text': on(topbars),
    '--on-accent': on([colors.accent]),
    '--on-warning': on([colors.warning]),
    '--topbar-accent': contrastOf(colors.topbar, colors.accent) >= textContrast ? 'var(--accent-color)' : hex(readableOn(colors.accent, [colors.topbar], topbarText)),
    '--topbar-muted': hex(readableOn(inactive, topbars, topbarText)),
    '--strong-text': strong === colors.text ? 'var(--text-color)' : hex(strong),
    '--muted-text': hex(readableOn(inactive, panels, strong)),
    '--dim-text': hex(readableOn(mix(colors.text, colors.primary, 0.28).map(Math.round) as Rgb, panels, strong)),
    '--accent-text': hex(readableOn(colors.accent, panels, strong)),
    '--warning-text': hex(readableOn(colors.warningHover ?? colors.warning, panels, strong)),
    '--success-text': hex(readableOn(rgbOf(keeperGreen), panels, strong)),
  };
}

// The scheme's colours as the derived colours read them.
export function schemeRgb(colors: Colors): SchemeRgb {
  return {
    topbar: rgbOf(colors.topbarColor),
    accent: rgbOf(colors.accentColor),
    warning: rgbOf(colors.warningColor),
    text: rgbOf(colors.textColor),
    primary: rgbOf(colors.primaryBg),
    secondary: rgbOf(colors.secondaryBg),
    inactive: rgbOf(colors.inactiveColor),
    warningHover: rgbOf(colors.warningHover),
  };
}

export interface DerivedColorsDeps {
  // The computed value of a style variable of the root element.
  read: (variable: string) => string;
  // The platform's colour parser: any web colour to "#rrggbb" or "rgb(...)".
  normalize?: (color: string) => string;
  setStyle: SetStyle;
  // Calls back whenever the root element's style or class changes; returns the stop function.
  observe: (changed: () => void) => () => void;
}

const derivedFrom = ['--topbar-color', '--accent-color', '--warning-color', '--text-color', '--primary-bg', '--secondary-bg', '--inactive-color', '--warning-hover'];

// Computes the derived variables now and after every change of the root's style or class.
export function watchDerivedColors(deps: DerivedColorsDeps): () => void {
  let last = '';
  const update = () => {
    const values = derivedFrom.map((name) => deps.read(name).trim());
    const key = values.join('|');
    if (key === last) return;
    last = key;
    const [topbar, accent, warning, text, primary, secondary, inactive, warningHover] = values.map((value) =>
      rgbOf(deps.normalize ? deps.normalize(value) : value),
    );
    const derived = derivedColors({ topbar, accent, warning, text, primary, secondary, inactive, warningHover });
    for (const [variable, value] of Object.entries(derived)) deps.setStyle(variable, value);
  };
  update();
  return deps.observe(update);
}

// The browser wiring of watchDerivedColors for a document.
export function watchDocumentColors(document: Document): () => void {
  const root = document.documentElement;
  const canvas = document.createElement('canvas').getContext('2d');
  return watchDerivedColors({
    read: (variable) => getComputedStyle(root).getPropertyValue(variable),
    normalize: (color) => {
      if (!canvas) return '#000000';
      canvas.fillStyle = '#000000';
      canvas.fillStyle = color;
      return String(canvas.fillStyle);
    },
    setStyle: (variable, value) => root.style.setProperty(variable, value),
    observe: (changed) => {
      const observer = new MutationObserver(changed);
      observer.observe(root, { attributes: true, attributeFilter: ['style', 'class'] });
      return () => observer.disconnect();
    },
  });
}

// The one-time colour move --------------------------------------------------------------------------

export const newDefaultColorsFlag = 'v2DefaultColorsApplied2';

// The colours to store instead of the stored ones, or undefined. Users on the Classic (v1) colours
// or the earlier default backgrounds move to the current defaults once; own colours stay.
export function migrateToNewDefaultColors(
  stored: Partial<Colors> | undefined,
  storage: { getItem(key: string): string | null; setItem(key: string, value: string): void },
  schemes: { classic: Colors; defaults: Colors },
): Colors | undefined {
  try {
    if (storage.getItem(newDefaultColorsFlag) !== null) return undefined;
    storage.setItem(newDefaultColorsFlag, '1');
  } catch {
    return undefined;
  }
  if (!stored || typeof stored !== 'object') return undefined;
  const same = (key: ColorKey, value: string) => typeof stored[key] === 'string' && stored[key]!.toLowerCase() === value.toLowerCase();
  const isClassic = colorKeys.every(({ key }) => same(key, schemes.classic[key]));
  const isEarlierDefault = same('primaryBg', '#171A1F') && same('secondaryBg', '#292E36') && same('topbarColor', '#101317');
  return isClassic || isEarlierDefault ? { ...schemes.defaults } : undefined;
}

// Setting colours in a window ------------------------------------------------------------------------

export interface ColorSetterDeps {
  getColors: () => Colors;
  // Stores the colours in the preferences without a "preference-change" event.
  storeColors: (colors: Colors) => void;
  setStyle: SetStyle;
  emit: (event: string, payload: unknown) => Promise<void>;
  // Gives the body the new text colour and drops inline text colours of labels and headings.
  applyTextColor?: (color: string) => void;
  defaults: Colors;
}

export function createColorSetters(deps: ColorSetterDeps) {
  async function setColor(key: ColorKey, color: string): Promise<void> {
    deps.storeColors({ ...deps.getColors(), [key]: color });
    const cssVariable = cssVariableFor(key);
    deps.setStyle(cssVariable, color);
    if (key === 'textColor') deps.applyTextColor?.(color);
    await deps.emit('color-updated', { colorKey: key, cssVariable, newColor: color });
  }

  async function resetColors(): Promise<void> {
    const colors = { ...deps.defaults };
    deps.storeColors(colors);
    applyColors(colors, deps.setStyle);
    for (const { key } of colorKeys) await deps.emit('color-updated', { colorKey: key, cssVariable: cssVariableFor(key), newColor: colors[key] });
  }

  return { setColor, resetColors };
}

// Clears inline text colours that an earlier theme left on labels and headings.
export function applyDocumentTextColor(document: Document, color: string): void {
  document.body.style.color = color;
  for (const element of document.querySelectorAll<HTMLElement>('.color-label, p, h1, h2, h3, h4, h5, h6, span, label, button'))
    element.style.removeProperty('color');
}

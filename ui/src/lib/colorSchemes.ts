// The colour schemes: the 28 built-in schemes, the user's own (local-storage key "colorSchemes"),
// the refresh that keeps the built-ins current, and save, load and delete with the events that
// tell the other window.
import { applyColors, type SetStyle } from './colors';
import type { Colors } from './preferences';
import { persistentStore, type KeyValueStorage, type StorageEventSource, type Writable } from './store';

export interface ColorScheme {
  name: string;
  colors: Colors;
}

export const builtInSchemes: (ColorScheme & { key: string })[] = [
  { key: 'default', name: 'Default', colors: { primaryBg: '#0E1013', secondaryBg: '#1B1E23', textColor: '#E8EAF0', topbarColor: '#0B0D10', accentColor: '#FFC629', hoverColor: '#FFD966', warningColor: '#C62828', warningHover: '#E5484D', inactiveColor: '#8B93A1' } },
  { key: 'classic', name: 'Classic (v1)', colors: { primaryBg: '#2e3a47', secondaryBg: '#1f2731', textColor: '#ffffff', topbarColor: '#FFB81C', accentColor: '#f0a500', hoverColor: '#ffcc00', warningColor: '#b91c1c', warningHover: '#ff4013', inactiveColor: '#888888' } },
  { key: 'lightMode', name: 'Light Mode', colors: { primaryBg: '#ffffff', secondaryBg: '#eef0f3', textColor: '#1f2933', topbarColor: '#dde1e7', accentColor: '#2563eb', hoverColor: '#1d4ed8', warningColor: '#dc2626', warningHover: '#c2410c', inactiveColor: '#6b7280' } },
  { key: 'terminal', name: 'Terminal', colors: { primaryBg: '#000000', secondaryBg: '#000000', textColor: '#00f900', topbarColor: '#000000', accentColor: '#00f900', hoverColor: '#7aff7a', warningColor: '#000000', warningHover: '#f90000', inactiveColor: '#7a7a7a' } },
  { key: 'twilight', name: 'Twilight', colors: { primaryBg: '#2B3A67', secondaryBg: '#3F4B83', textColor: '#E5E9FF', topbarColor: '#222E55', accentColor: '#FFC145', hoverColor: '#FF8C82', warningColor: '#FF6B6B', warningHover: '#FF9E7A', inactiveColor: '#9ca7bc' } },
  { key: 'violetNight', name: 'Violet Night', colors: { primaryBg: '#282a36', secondaryBg: '#343746', textColor: '#f8f8f2', topbarColor: '#44475a', accentColor: '#bd93f9', hoverColor: '#ff79c6', warningColor: '#ff5555', warningHover: '#ffb86c', inactiveColor: '#6272a4' } },
  { key: 'arcticFrost', name: 'Arctic Frost', colors: { primaryBg: '#2e3440', secondaryBg: '#3b4252', textColor: '#eceff4', topbarColor: '#434c5e', accentColor: '#88c0d0', hoverColor: '#8fbcbb', warningColor: '#bf616a', warningHover: '#d08770', inactiveColor: '#7b88a1' } },
  { key: 'slate', name: 'Slate', colors: { primaryBg: '#282c34', secondaryBg: '#2c313a', textColor: '#abb2bf', topbarColor: '#3e4451', accentColor: '#61afef', hoverColor: '#56b6c2', warningColor: '#e06c75', warningHover: '#d19a66', inactiveColor: '#7f848e' } },
  { key: 'harborLights', name: 'Harbor Lights', colors: { primaryBg: '#1a1b26', secondaryBg: '#24283b', textColor: '#c0caf5', topbarColor: '#16161e', accentColor: '#9ece6a', hoverColor: '#73daca', warningColor: '#f7768e', warningHover: '#ff9e64', inactiveColor: '#737aa2' } },
  { key: 'pastelDusk', name: 'Pastel Dusk', colors: { primaryBg: '#1e1e2e', secondaryBg: '#313244', textColor: '#cdd6f4', topbarColor: '#cba6f7', accentColor: '#89b4fa', hoverColor: '#a6e3a1', warningColor: '#f38ba8', warningHover: '#fab387', inactiveColor: '#7f849c' } },
  { key: 'moss', name: 'Moss', colors: { primaryBg: '#2d353b', secondaryBg: '#425047', textColor: '#d3c6aa', topbarColor: '#a7c080', accentColor: '#a7c080', hoverColor: '#83c092', warningColor: '#e67e80', warningHover: '#e69875', inactiveColor: '#859289' } },
  { key: 'plumWine', name: 'Plum Wine', colors: { primaryBg: '#191724', secondaryBg: '#26233a', textColor: '#e0def4', topbarColor: '#eb6f92', accentColor: '#ebbcba', hoverColor: '#c4a7e7', warningColor: '#eb6f92', warningHover: '#f6c177', inactiveColor: '#908caa' } },
  { key: 'espresso', name: 'Espresso', colors: { primaryBg: '#1c1410', secondaryBg: '#2b201a', textColor: '#ede0d4', topbarColor: '#3b2a21', accentColor: '#d4a373', hoverColor: '#e9c46a', warningColor: '#c0392b', warningHover: '#e76f51', inactiveColor: '#9c8576' } },
  { key: 'charcoal', name: 'Charcoal', colors: { primaryBg: '#2d2a2e', secondaryBg: '#403e41', textColor: '#fcfcfa', topbarColor: '#221f22', accentColor: '#ffd866', hoverColor: '#a9dc76', warningColor: '#ff6188', warningHover: '#fc9867', inactiveColor: '#939293' } },
  { key: 'warmRetro', name: 'Warm Retro', colors: { primaryBg: '#282828', secondaryBg: '#3c3836', textColor: '#ebdbb2', topbarColor: '#1d2021', accentColor: '#fe8019', hoverColor: '#fabd2f', warningColor: '#cc241d', warningHover: '#fb4934', inactiveColor: '#a89984' } },
  { key: 'starshipPanel', name: 'Starship Panel', colors: { primaryBg: '#000000', secondaryBg: '#1b1b1b', textColor: '#FFCC33', topbarColor: '#FF9966', accentColor: '#CC6699', hoverColor: '#6699CC', warningColor: '#FF6666', warningHover: '#CC3333', inactiveColor: '#9999CC' } },
  { key: 'phosphor', name: 'Phosphor', colors: { primaryBg: '#050805', secondaryBg: '#0f1a11', textColor: '#a8f0b0', topbarColor: '#2fd46a', accentColor: '#ffb000', hoverColor: '#ffd24d', warningColor: '#ff3b30', warningHover: '#ff7a45', inactiveColor: '#5f8f68' } },
  { key: 'neonGrid', name: 'Neon Grid', colors: { primaryBg: '#02060c', secondaryBg: '#08141f', textColor: '#d8f6ff', topbarColor: '#06121c', accentColor: '#00e5ff', hoverColor: '#7df9ff', warningColor: '#ff6a00', warningHover: '#ffa040', inactiveColor: '#4f7f99' } },
  { key: 'neonNoir', name: 'Neon Noir', colors: { primaryBg: '#0b1416', secondaryBg: '#13232a', textColor: '#e6f1f2', topbarColor: '#0a2a30', accentColor: '#ff2e88', hoverColor: '#ffb347', warningColor: '#ff3d3d', warningHover: '#ff8a3d', inactiveColor: '#6f8f95' } },
  { key: 'synthwave', name: 'Synthwave', colors: { primaryBg: '#1a1033', secondaryBg: '#2a1b4d', textColor: '#f4e9ff', topbarColor: '#ff2a8a', accentColor: '#36f9f6', hoverColor: '#fede5d', warningColor: '#fe4450', warningHover: '#ff8b39', inactiveColor: '#8a7fb3' } },
  { key: 'handheld', name: 'Handheld', colors: { primaryBg: '#b0ca4e', secondaryBg: '#9cb937', textColor: '#0f380f', topbarColor: '#306230', accentColor: '#306230', hoverColor: '#0f380f', warningColor: '#a3262e', warningHover: '#8a1c22', inactiveColor: '#4a6424' } },
  { key: 'retro64', name: 'Retro 64', colors: { primaryBg: '#2e2c9b', secondaryBg: '#3b39b4', textColor: '#c3c1ff', topbarColor: '#706deb', accentColor: '#edf171', hoverColor: '#75cec8', warningColor: '#c46c71', warningHover: '#ff9e9a', inactiveColor: '#8f8de0' } },
  { key: 'wastelandAmber', name: 'Wasteland Amber', colors: { primaryBg: '#0d0700', secondaryBg: '#1a0f02', textColor: '#ffb000', topbarColor: '#2b1a00', accentColor: '#ffcc33', hoverColor: '#ffe08a', warningColor: '#ff5500', warningHover: '#ff7a33', inactiveColor: '#8a6420' } },
  { key: 'vuMeter', name: 'VU Meter', colors: { primaryBg: '#f3ead2', secondaryBg: '#e8dcbc', textColor: '#1a1a1a', topbarColor: '#2b2b2b', accentColor: '#c62828', hoverColor: '#8e0f20', warningColor: '#e08a00', warningHover: '#b35c00', inactiveColor: '#7a7058' } },
  { key: 'console', name: 'Console', colors: { primaryBg: '#2f3a44', secondaryBg: '#3b4854', textColor: '#efe6d2', topbarColor: '#1c2228', accentColor: '#f0a830', hoverColor: '#6fa8dc', warningColor: '#c8382c', warningHover: '#ff6b5a', inactiveColor: '#8e9aa6' } },
  { key: 'tapeDeck', name: 'Tape Deck', colors: { primaryBg: '#2a1f19', secondaryBg: '#3a2c24', textColor: '#ece3d9', topbarColor: '#9aa0a6', accentColor: '#e53935', hoverColor: '#ff7961', warningColor: '#ff8f00', warningHover: '#ffb74d', inactiveColor: '#9c8b7d' } },
  { key: 'eggplant', name: 'Eggplant', colors: { primaryBg: '#1a0a53', secondaryBg: '#2c1376', textColor: '#cce8b5', topbarColor: '#96d35f', accentColor: '#96d35f', hoverColor: '#00f900', warningColor: '#be38f3', warningHover: '#e392fe', inactiveColor: '#6d8b52' } },
  { key: 'studioGrey', name: 'Studio Grey', colors: { primaryBg: '#282c34', secondaryBg: '#30343c', textColor: '#ebebeb', topbarColor: '#1b1e23', accentColor: '#ff9300', hoverColor: '#ffb340', warningColor: '#d9480f', warningHover: '#ff6b4a', inactiveColor: '#8f949c' } },
];

export const builtInSchemeNames: string[] = builtInSchemes.map((scheme) => scheme.name);

const builtInByName = new Map(builtInSchemes.map((scheme) => [scheme.name.toLowerCase(), scheme]));
const copyOf = (scheme: ColorScheme): ColorScheme => ({ name: scheme.name, colors: { ...scheme.colors } });

export function isBuiltInScheme(name: string): boolean {
  return builtInByName.has(name.trim().toLowerCase());
}

export function builtInColors(key: 'default' | 'classic' | 'terminal'): Colors {
  return { ...builtInSchemes.find((scheme) => scheme.key === key)!.colors };
}

// The built-ins get their current names and colours in place; missing built-ins are appended.
export function refreshBuiltInSchemes(stored: unknown): { list: ColorScheme[]; changed: boolean } {
  if (!Array.isArray(stored)) return { list: builtInSchemes.map(copyOf), changed: true };
  let changed = false;
  const present = new Set<string>();
  const list = stored
    .filter((scheme): scheme is ColorScheme => {
      const usable = scheme && typeof scheme.name === 'string' && scheme.colors && typeof scheme.colors === 'object';
      if (!usable) changed = true;
      return usable;
    })
    .map((scheme) => {
      const builtIn = builtInByName.get(scheme.name.toLowerCase());
      if (!builtIn) return scheme;
      present.add(builtIn.name);
      const fresh = copyOf(builtIn);
      if (JSON.stringify(fresh) !== JSON.stringify({ name: scheme.name, colors: scheme.colors })) changed = true;
      return fresh;
    });
  for (const scheme of builtInSchemes) {
    if (present.has(scheme.name)) continue;
    list.push(copyOf(scheme));
    changed = true;
  }
  return { list, changed };
}

export interface ColorSchemesDeps {
  storage: KeyValueStorage;
  events?: StorageEventSource;
  emit: (event: string, payload: unknown) => Promise<void>;
  getColors: () => Colors;
  storeColors: (colors: Colors) => void;
  setStyle: SetStyle;
  warn?: (message: string) => void;
}

export function createColorSchemes(deps: ColorSchemesDeps) {
  const warn = deps.warn ?? ((message: string) => console.warn(message));
  let stored: unknown;
  try {
    const text = deps.storage.getItem('colorSchemes');
    stored = text ? JSON.parse(text) : undefined;
  } catch (error) {
    console.error('Error loading colour schemes:', error);
  }
  const { list, changed } = refreshBuiltInSchemes(stored);
  // The refreshed list is written only when the refresh changed it; later changes always are.
  let quiet = !changed;
  const store: Writable<ColorScheme[]> = persistentStore<ColorScheme[]>(
    'colorSchemes',
    list,
    { getItem: () => null, setItem: (key, value) => quiet || deps.storage.setItem(key, value) },
    deps.events,
  );
  quiet = false;

  // The saved name, or undefined when refused.
  async function saveColorScheme(name: string, colors: Colors | undefined = deps.getColors()): Promise<string | undefined> {
    const trimmed = name.trim();
    if (trimmed === '') return undefined;
    if (isBuiltInScheme(trimmed)) {
      warn(`Cannot overwrite default color scheme: ${trimmed}`);
      return undefined;
    }
    if (!colors) return undefined;
    const saved = { name: trimmed, colors: { ...colors } };
    const schemes = store.get();
    const at = schemes.findIndex((scheme) => scheme.name.toLowerCase() === trimmed.toLowerCase());
    store.set(at >= 0 ? schemes.map((scheme, index) => (index === at ? { ...scheme, colors: saved.colors } : scheme)) : [...schemes, saved]);
    await deps.emit('color-scheme-saved', saved);
    return trimmed;
  }

  async function loadColorScheme(name: string): Promise<boolean> {
    const scheme = store.get().find((candidate) => candidate.name === name);
    if (!scheme) return false;
    const colors = { ...scheme.colors };
    deps.storeColors(colors);
    applyColors(colors, deps.setStyle);
    await deps.emit('color-scheme-loaded', { name: scheme.name, colors });
    return true;
  }

  async function deleteColorScheme(name: string): Promise<boolean> {
    if (isBuiltInScheme(name)) {
      warn(`Cannot delete default color scheme: ${name}`);
      return false;
    }
    const schemes = store.get();
    const kept = schemes.filter((scheme) => scheme.name.toLowerCase() !== name.trim().toLowerCase());
    if (kept.length === schemes.length) return false;
    store.set(kept);
    await deps.emit('color-scheme-deleted', { name });
    return true;
  }

  return { store, saveColorScheme, loadColorScheme, deleteColorScheme };
}

export type ColorSchemesApi = ReturnType<typeof createColorSchemes>;

// Why a name cannot be saved from the Save As dialog, or null.
export function schemeNameProblem(name: string, schemes: ColorScheme[]): string | null {
  const trimmed = name.trim();
  if (trimmed === '') return 'Please enter a scheme name';
  const lower = trimmed.toLowerCase();
  if (isBuiltInScheme(trimmed) || schemes.some((scheme) => scheme.name.toLowerCase() === lower)) return 'A scheme with this name already exists';
  return null;
}

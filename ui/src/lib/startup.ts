// The main window's start-up sequence and its state: loading -> ready -> running, or loading ->
// fatal error (shown with Retry). Everything from the preference repair on runs inside one
// guard; an error stops the sequence and becomes the error screen.
import type { Colors, PreferencesApi } from './preferences';
import { writable } from './store';

export type StartupState = { phase: 'loading' } | { phase: 'ready' } | { phase: 'failed'; message: string };

export interface StartupDeps {
  prefs: PreferencesApi;
  listen: (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  message: (text: string, options?: { title?: string; kind?: 'info' | 'warning' | 'error' }) => Promise<string>;
  setStyle: (variable: string, value: string) => void;
  storage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  log: { info: (...args: unknown[]) => void; error: (...args: unknown[]) => void };
}

export const firstRunReminder = 'Please be sure to back up your Databases and Audio Files before using this application.';

// primaryBg -> --primary-bg
export function cssVariableFor(colorKey: string): string {
  return `--${colorKey.replace(/[A-Z]/g, (letter) => `-${letter.toLowerCase()}`)}`;
}

export function applyColors(colors: Partial<Colors>, setStyle: StartupDeps['setStyle']): void {
  for (const [key, value] of Object.entries(colors)) if (typeof value === 'string') setStyle(cssVariableFor(key), value);
}

export function applyFontSize(size: number, setStyle: StartupDeps['setStyle']): void {
  setStyle('--font-size', `${size}px`);
  const offsets: [string, number][] = [['xs', -4], ['sm', -3], ['md', -2], ['lg', 2], ['xl', 8]];
  for (const [name, offset] of offsets) setStyle(`--font-size-${name}`, `${size + offset}px`);
}

// The recent-database list without entries whose "sqlite://" file is gone.
export async function validateRecentDatabases(deps: Pick<StartupDeps, 'invoke' | 'storage' | 'log'>): Promise<void> {
  const text = deps.storage.getItem('recentDatabases');
  if (!text) return;
  let recent: { name: string; url: string }[];
  try {
    recent = JSON.parse(text);
  } catch {
    return;
  }
  if (!Array.isArray(recent) || recent.length === 0) return;
  const kept = await deps.invoke<string[]>('validate_recent_db_paths', { paths: recent.map((entry) => entry.url) });
  const keep = new Set(kept);
  const filtered = recent.filter((entry) => keep.has(entry.url));
  if (filtered.length !== recent.length) deps.storage.setItem('recentDatabases', JSON.stringify(filtered));
}

export function createStartup(deps: StartupDeps) {
  const state = writable<StartupState>({ phase: 'loading' });
  const unlisteners: (() => void)[] = [];

  async function run(): Promise<void> {
    try {
      deps.log.info('Starting app initialization');
      deps.prefs.repairPreferences();
      const prefs = deps.prefs.store.get();
      if (prefs.fontSize) applyFontSize(prefs.fontSize, deps.setStyle);
      state.set({ phase: 'ready' });
      deps.log.info('App initialization complete');

      await deps.prefs.mergeAlgorithms();
      await deps.prefs.updatePreference('fetch_waveforms', true);
      applyColors(deps.prefs.store.get().colors ?? {}, deps.setStyle);
      if (deps.prefs.store.get().firstOpen) {
        await deps.message(firstRunReminder, { title: 'Velmara', kind: 'info' });
        await deps.prefs.updatePreference('firstOpen', false);
      }

      unlisteners.push(
        await deps.listen('font-size-updated', ({ payload }) => {
          const size = (payload as { fontSize?: number })?.fontSize;
          if (typeof size === 'number') applyFontSize(size, deps.setStyle);
        }),
        await deps.listen('color-updated', ({ payload }) => {
          const { colorKey, cssVariable, newColor } = (payload ?? {}) as Record<string, string | undefined>;
          if (cssVariable && newColor) deps.setStyle(cssVariable, newColor);
          if (colorKey && newColor) {
            const colors = { ...deps.prefs.store.get().colors, [colorKey]: newColor };
            void deps.prefs.updatePreference('colors', colors);
          }
        }),
        await deps.listen('color-scheme-loaded', ({ payload }) => {
          const colors = (payload as { colors?: Colors })?.colors;
          if (!colors) return;
          void deps.prefs.updatePreference('colors', colors);
          applyColors(colors, deps.setStyle);
        }),
        await deps.listen('color-scheme-saved', ({ payload }) => deps.log.info('Colour scheme saved', payload)),
        await deps.listen('color-scheme-deleted', ({ payload }) => deps.log.info('Colour scheme deleted', payload)),
        await deps.listen('color-schemes-reset', () => deps.log.info('Colour schemes reset')),
        await deps.listen('preference-change', () => deps.prefs.reload()),
      );

      await validateRecentDatabases(deps);
    } catch (error) {
      deps.log.error('Fatal error during app initialization:', error);
      state.set({ phase: 'failed', message: error instanceof Error ? error.message : 'Unknown error' });
    }
  }

  return {
    state,
    run,
    stop: () => {
      for (const unlisten of unlisteners.splice(0)) unlisten();
    },
  };
}

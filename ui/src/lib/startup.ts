// The main window's start-up sequence and its state: loading -> ready -> running, or loading ->
// fatal error (shown with Retry). Everything from the preference repair on runs inside one
// guard; an error stops the sequence and becomes the error screen.
import { listenForAssistantRequests } from './assistantRequests';
import { applyColors, applyFontSize, cssVariableFor } from './colors';
import type { Colors, PreferencesApi } from './preferences';
import { writable } from './store';

export { applyColors, applyFontSize, cssVariableFor };

export type StartupState = { phase: 'loading' } | { phase: 'ready' } | { phase: 'failed'; message: string };

export interface StartupDeps {
  prefs: PreferencesApi;
  listen: (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  message: (text: string, options?: { title?: string; kind?: 'info' | 'warning' | 'error' }) => Promise<string>;
  setStyle: (variable: string, value: string) => void;
  storage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  log: { info: (...args: unknown[]) => void; error: (...args: unknown[]) => void };
  // The shortcut list: repaired at start, reloaded on "hotkey-change".
  hotkeys?: { checkForNewDefaults(): void; reload(): void };
  // Builds the menu bar and keeps it up to date.
  initMenu?: () => Promise<void>;
  // The one-time move to the current default colours: the colours to store, or nothing.
  migrateColors?: (stored: Colors | undefined) => Colors | undefined;
  // Keeps the contrast colours derived; returns the stop function.
  watchDerivedColors?: () => () => void;
  // The update check and its offer; fails quietly into the log.
  offerUpdate?: () => Promise<void>;
  applyPreset?: (payload: unknown) => Promise<void>;
  offerInterleavedRule?: () => Promise<void>;
  // Drops recent databases whose file is gone (the source module's rule).
  validateRecentDatabases: () => Promise<void>;
}

export const firstRunReminder = 'Please be sure to back up your Databases and Audio Files before using this application.';

export function createStartup(deps: StartupDeps) {
  const state = writable<StartupState>({ phase: 'loading' });
  const unlisteners: (() => void)[] = [];

  async function run(): Promise<void> {
    try {
      deps.log.info('Starting app initialization');
      deps.prefs.repairPreferences();
      listenForAssistantRequests(deps).catch((error) => deps.log.error('MCP setup failed:', error));
      deps.hotkeys?.checkForNewDefaults();
      await deps.initMenu?.();
      const prefs = deps.prefs.store.get();
      if (prefs.fontSize) applyFontSize(prefs.fontSize, deps.setStyle);
      state.set({ phase: 'ready' });
      deps.log.info('App initialization complete');

      await deps.prefs.mergeAlgorithms();
      const movedColors = deps.migrateColors?.(deps.prefs.store.get().colors);
      if (movedColors) await deps.prefs.updatePreference('colors', movedColors);
      await deps.prefs.updatePreference('fetch_waveforms', true);
      if (deps.watchDerivedColors) unlisteners.push(deps.watchDerivedColors());
      if (deps.offerInterleavedRule)
        deps.offerInterleavedRule().catch((error) => deps.log.error('Interleaved rule offer:', error));
      applyColors(deps.prefs.store.get().colors ?? {}, deps.setStyle);
      if (deps.prefs.store.get().firstOpen) {
        await deps.message(firstRunReminder, { title: 'Velmara', kind: 'info' });
        await deps.prefs.updatePreference('firstOpen', false);
      }

      unlisteners.push(
        await deps.listen('preset-change', ({ payload }) => {
          if (!deps.applyPreset) return;
          deps.applyPreset(payload).catch((error) => deps.log.error('Could not apply the preset:', error));
        }),
        await deps.listen('font-size-updated', ({ payload }) => {
          const size = (payload as { fontSize?: number })?.fontSize;
          if (typeof size === 'number') applyFontSize(size, deps.setStyle);
        }),
        await deps.listen('color-updated', ({ payload }) => {
          const { colorKey, cssVariable, newColor } = (payload ?? {}) as Record<string, string | undefined>;
          if (cssVariable && newColor) deps.setStyle(cssVariable, newColor);
          if (colorKey && newColor) deps.prefs.setColors({ ...deps.prefs.store.get().colors, [colorKey]: newColor });
        }),
        await deps.listen('color-scheme-loaded', ({ payload }) => {
          const colors = (payload as { colors?: Colors })?.colors;
          if (!colors) return;
          deps.prefs.setColors(colors);
          applyColors(colors, deps.setStyle);
        }),
        await deps.listen('color-scheme-saved', ({ payload }) => deps.log.info('Colour scheme saved', payload)),
        await deps.listen('color-scheme-deleted', ({ payload }) => deps.log.info('Colour scheme deleted', payload)),
        await deps.listen('color-schemes-reset', () => deps.log.info('Colour schemes reset')),
        await deps.listen('preference-change', () => deps.prefs.reload()),
      );
      if (deps.hotkeys) unlisteners.push(await deps.listen('hotkey-change', () => deps.hotkeys!.reload()));

      void deps.offerUpdate?.();
      await deps.validateRecentDatabases();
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

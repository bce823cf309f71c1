import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./assistantRequests', () => ({ listenForAssistantRequests: vi.fn(async () => undefined) }));

import { memoryStorage } from './memoryStorage';
import { createPreferences } from './preferences';
import { createStartup, firstRunReminder, type StartupDeps, type StartupState } from './startup';

type Handler = (event: { payload: unknown }) => void;

// The start-up sequence against fakes of the window: the events it listens to, the styles it
// sets, the messages it shows and what it logs.
function world(overrides: Partial<StartupDeps> = {}, stored: Record<string, unknown> = {}) {
  const storage = memoryStorage(
    Object.keys(stored).length ? { preferencesInfo: JSON.stringify(stored), 'velmara-filename-criterion': '1' } : {},
  );
  const prefs = createPreferences({ storage, emit: async () => undefined, log: () => undefined });
  const handlers = new Map<string, Handler[]>();
  const styles = new Map<string, string>();
  const messages: string[] = [];
  const errors: unknown[][] = [];
  const hotkeys = { checkForNewDefaults: vi.fn(), reload: vi.fn() };
  const deps: StartupDeps = {
    prefs,
    listen: async (event, handler) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return () => handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler));
    },
    invoke: async <T,>() => undefined as T,
    message: async (text) => {
      messages.push(text);
      return 'Ok';
    },
    setStyle: (variable, value) => styles.set(variable, value),
    storage,
    log: { info: () => undefined, error: (...args) => errors.push(args) },
    hotkeys,
    validateRecentDatabases: async () => undefined,
    ...overrides,
  };
  const startup = createStartup(deps);
  const phases: StartupState['phase'][] = [];
  startup.state.subscribe((state) => phases.push(state.phase));
  const emit = (event: string, payload: unknown) => (handlers.get(event) ?? []).forEach((h) => h({ payload }));
  const listening = () => [...handlers].filter(([, list]) => list.length > 0).map(([event]) => event);
  return { startup, prefs, phases, styles, messages, errors, hotkeys, emit, listening, deps };
}

describe('start-up', () => {
  beforeEach(() => vi.clearAllMocks());

  it('goes from loading to ready, reminds once on the first run and listens until stopped', async () => {
    const w = world();
    await w.startup.run();
    expect(w.phases).toEqual(['loading', 'ready']);
    expect(w.messages).toEqual([firstRunReminder]);
    expect(w.prefs.store.get().firstOpen).toBe(false);
    expect(w.prefs.store.get().fetch_waveforms).toBe(true);
    expect(w.hotkeys.checkForNewDefaults).toHaveBeenCalledOnce();
    expect(w.listening()).toEqual(
      expect.arrayContaining(['preset-change', 'font-size-updated', 'color-updated', 'preference-change', 'hotkey-change']),
    );

    w.startup.stop();
    expect(w.listening()).toEqual([]);

    const again = world({}, { ...w.prefs.store.get() });
    await again.startup.run();
    expect(again.messages).toEqual([]);
  });

  it('shows the window before it waits for the first-run reminder to be answered', async () => {
    let answer: (value: string) => void = () => undefined;
    const w = world({ message: () => new Promise((resolve) => (answer = resolve)) });
    const running = w.startup.run();
    await vi.waitFor(() => expect(w.phases.at(-1)).toBe('ready'));
    expect(w.prefs.store.get().firstOpen).toBe(true);
    answer('Ok');
    await running;
    expect(w.prefs.store.get().firstOpen).toBe(false);
  });

  it.each([
    ['before the window is ready', { initMenu: async () => Promise.reject(new Error('no menu')) }, 'no menu', ['loading', 'failed']],
    [
      'after the window is ready',
      { validateRecentDatabases: async () => Promise.reject('not an Error') },
      'Unknown error',
      ['loading', 'ready', 'failed'],
    ],
  ] as [string, Partial<StartupDeps>, string, StartupState['phase'][]][])('stops at an error %s and shows it', async (_, overrides, message, phases) => {
    const w = world(overrides);
    await w.startup.run();
    expect(w.phases).toEqual(phases);
    expect(w.startup.state.get()).toEqual({ phase: 'failed', message });
    expect(w.errors[0][0]).toBe('Fatal error during app initialization:');
  });

  it('applies what the other windows announce', async () => {
    const w = world({ applyPreset: vi.fn(async () => Promise.reject(new Error('bad preset'))) });
    await w.startup.run();

    w.emit('font-size-updated', { fontSize: 20 });
    expect(w.styles.get('--font-size')).toBe('20px');
    w.emit('font-size-updated', { fontSize: 'huge' });
    expect(w.styles.get('--font-size')).toBe('20px');

    w.emit('color-updated', { colorKey: 'primaryBg', cssVariable: '--primary-bg', newColor: '#123456' });
    expect(w.styles.get('--primary-bg')).toBe('#123456');
    expect(w.prefs.store.get().colors.primaryBg).toBe('#123456');

    w.emit('color-scheme-loaded', { colors: { ...w.prefs.store.get().colors, textColor: '#abcdef' } });
    expect(w.styles.get('--text-color')).toBe('#abcdef');
    expect(w.prefs.store.get().colors.textColor).toBe('#abcdef');

    w.emit('hotkey-change', null);
    expect(w.hotkeys.reload).toHaveBeenCalledOnce();

    // A preset that cannot be applied is logged; the window stays up.
    w.emit('preset-change', { name: 'x' });
    await vi.waitFor(() => expect(w.errors.map((e) => e[0])).toContain('Could not apply the preset:'));
    expect(w.startup.state.get()).toEqual({ phase: 'ready' });
  });
});

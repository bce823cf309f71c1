// Saved results: one set of result groups, page codes included, under the key "results" of the
// shell's key-value store file. The store is opened once (its path asked of the back end) and
// every save and load waits for that.
import type { ResultGroup } from './types';

export interface SavedResultsDeps {
  openStore: () => Promise<unknown>;
  get: (key: string) => Promise<unknown>;
  set: (key: string, value: unknown) => Promise<void>;
  groups: () => ResultGroup[];
  replaceGroups: (stored: unknown) => void;
  message: (text: string, options?: { title?: string; kind?: 'info' | 'warning' | 'error' }) => Promise<unknown>;
  log: { info: (...args: unknown[]) => void; error: (...args: unknown[]) => void };
}

export const savedResultsKey = 'results';

export function createSavedResults(deps: SavedResultsDeps) {
  let opened: Promise<unknown> | null = null;
  const ready = () => (opened ??= deps.openStore());

  async function saveResults(): Promise<void> {
    try {
      await ready();
      await deps.set(savedResultsKey, deps.groups());
      deps.log.info('Results saved to store');
      await deps.message('Current Results successfully saved!');
    } catch (error) {
      deps.log.error('Failed to save results:', error);
      await deps.message(`Failed to save current Results.\nError: ${String(error)}`, { kind: 'error' });
    }
  }

  // Read failures reach the caller (and the page's log as an unhandled rejection).
  async function loadResults(): Promise<void> {
    await ready();
    const stored = await deps.get(savedResultsKey);
    deps.replaceGroups(stored ?? []);
  }

  return { ready, saveResults, loadResults };
}

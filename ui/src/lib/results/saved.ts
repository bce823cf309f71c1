// Saved results: one set of result groups, page codes included, under the key "results" of the
// shell's key-value store file, and the source they came from under "resultsSource". The store
// is opened once (its path asked of the back end) and every save and load waits for that. Saved
// results are shown only under their own source: Load Results opens it first (asking), or refuses.
import { loadPlan, readSavedSource, sourceTexts, openingOf, type OpeningRecord, type ResultsSource, type SavedSource } from '../resultsSource';
import type { ResultGroup } from './types';

// How Load Results reaches the search source; the main window fills these in.
export interface SavedResultsSources {
  // The source record as it stands now.
  sourceRecord: () => (OpeningRecord & { name?: string | null }) | null;
  // Whether the database file of `url` is there.
  sourceExists: (url: string) => Promise<boolean>;
  // Opens `url` as the user's own open does (again when it is open); the new record, or null
  // (the failure already shown).
  openSource: (url: string) => Promise<OpeningRecord | null>;
}

export interface SavedResultsDeps {
  openStore: () => Promise<unknown>;
  get: (key: string) => Promise<unknown>;
  set: (key: string, value: unknown) => Promise<void>;
  groups: () => ResultGroup[];
  // The source the results on screen came from, as it is saved beside them.
  groupsSource: () => SavedSource | null;
  replaceGroups: (stored: unknown, source: ResultsSource | null) => void;
  sources: SavedResultsSources;
  message: (text: string, options?: { title?: string; kind?: 'info' | 'warning' | 'error'; buttons?: string[] }) => Promise<unknown>;
  log: { info: (...args: unknown[]) => void; error: (...args: unknown[]) => void };
}

export const savedResultsKey = 'results';
export const savedSourceKey = 'resultsSource';
const openButton = 'Open Database';

export function createSavedResults(deps: SavedResultsDeps) {
  let opened: Promise<unknown> | null = null;
  const ready = () => (opened ??= deps.openStore());

  async function saveResults(): Promise<void> {
    try {
      await ready();
      // The source is cleared first: a save cut short leaves results that name no source, never
      // results under the source of the ones before.
      await deps.set(savedSourceKey, null);
      await deps.set(savedResultsKey, deps.groups());
      await deps.set(savedSourceKey, deps.groupsSource());
      deps.log.info('Results saved to store');
      await deps.message('Current Results successfully saved!');
    } catch (error) {
      deps.log.error('Failed to save results:', error);
      await deps.message(`Failed to save current Results.\nError: ${String(error)}`, { kind: 'error' });
    }
  }

  const say = (text: string) => deps.message(text, { title: sourceTexts.openSavedTitle, kind: 'warning' });

  // Read failures reach the caller (and the page's log as an unhandled rejection).
  async function loadResults(): Promise<void> {
    await ready();
    const stored = await deps.get(savedResultsKey);
    if (stored === null || stored === undefined) {
      deps.replaceGroups([], null);
      return;
    }
    const saved = readSavedSource(await deps.get(savedSourceKey));
    const plan = loadPlan(saved, deps.sources.sourceRecord());
    if ('refuse' in plan) {
      await say(plan.refuse);
      return;
    }
    if ('reopen' in plan) {
      const now = openingOf(await deps.sources.openSource(plan.reopen.url));
      if (now?.url === plan.reopen.url) deps.replaceGroups(stored, now);
      return;
    }
    const { url, name } = plan.openFirst;
    if (!(await deps.sources.sourceExists(url))) {
      await say(sourceTexts.savedSourceGone(name));
      return;
    }
    const pressed = await deps.message(sourceTexts.openSavedSource(name), { title: sourceTexts.openSavedTitle, kind: 'info', buttons: [openButton, 'Cancel'] });
    if (pressed !== openButton) return;
    const now = openingOf(await deps.sources.openSource(url));
    if (now?.url === url) deps.replaceGroups(stored, now);
  }

  return { ready, saveResults, loadResults };
}

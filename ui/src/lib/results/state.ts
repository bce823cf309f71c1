// The main window's results: the one results model of the page over its settings, the
// saved-results store and the row actions. Screens import these instances; the logic lives in
// model.ts, saved.ts and actions.ts.
import { message } from '../dialogs';
import { settings } from '../settings';
import { invoke, keyValueStore, mirroredStorage, windowMode } from '../shell';
import { writable } from '../store';
import { createRowActions } from './actions';
import { createResultsModel } from './model';
import { createSavedResults, type SavedResultsSources } from './saved';

export const results = createResultsModel({
  prefs: settings.store,
  addSafePaths: settings.addSafePaths,
  removeSafePaths: settings.removeSafePaths,
  storage: mirroredStorage,
  events: window,
});

// The search source as Load Results reaches it; the main window, which owns it, fills these in.
export const savedResultsSources: SavedResultsSources = {
  sourceRecord: () => null,
  sourceExists: async (url) => (await invoke<string[]>('validate_recent_db_paths', { paths: [url] })).includes(url),
  openSource: async () => null,
};

export const savedResults = createSavedResults({
  openStore: () => invoke<string>('get_save_store_path'),
  get: (key) => keyValueStore.get(key),
  set: (key, value) => keyValueStore.set(key, value),
  groups: () => results.resultsStore.get(),
  groupsSource: () => {
    const source = results.resultsSourceStore.get();
    if (!source) return null;
    const record = savedResultsSources.sourceRecord();
    return { url: source.url, name: record?.url === source.url && record.name ? record.name : source.url };
  },
  replaceGroups: results.replaceGroups,
  sources: savedResultsSources,
  message,
  log: console,
});

// What the table needs to know of the screens over it.
export const tableHooks = {
  // The Search window or a popup is open: the table's keys stay off.
  overlayOpen: () => false,
};

// The waveform panel sets this while it is shown (it then handles Space itself).
export const waveformPanelShown = writable(false);

export const rowActions = createRowActions({
  invoke,
  message,
  selectedRows: results.selectedRows,
  log: (text, error) => console.warn(text, error),
});

void savedResults.ready().catch((error) => console.error('Could not open the saved-results store:', error));

// Headless runs (the browser tests) reach the model to feed it synthetic results.
if (windowMode === 'none') (globalThis as { __velmaraResults?: unknown }).__velmaraResults = results;

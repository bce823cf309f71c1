// The main window's results: the one results model of the page over its settings, and the
// saved-results store. Screens import these instances; the logic lives in model.ts and saved.ts.
import { message } from '../dialogs';
import { settings } from '../settings';
import { invoke, keyValueStore, mirroredStorage } from '../shell';
import { createResultsModel } from './model';
import { createSavedResults } from './saved';

export const results = createResultsModel({
  prefs: settings.store,
  addSafePaths: settings.addSafePaths,
  removeSafePaths: settings.removeSafePaths,
  storage: mirroredStorage,
  events: window,
});

export const savedResults = createSavedResults({
  openStore: () => invoke<string>('get_save_store_path'),
  get: (key) => keyValueStore.get(key),
  set: (key, value) => keyValueStore.set(key, value),
  groups: () => results.resultsStore.get(),
  replaceGroups: results.replaceGroups,
  message,
  log: console,
});

void savedResults.ready().catch((error) => console.error('Could not open the saved-results store:', error));

// The main window's stores and actions, built once over the real shell: the run state, the
// search source and the search road, with the results handed to the results model. Components
// import from here; the modules they are built from stay free of the shell.
import { cardChoice, compareTargetLabel, toggledAlgorithms, type SearchCard } from './searchTypes';
import { assistantHandlers } from './assistantRequests';
import { getResults, payloadObject, setChecked, type AssistantResultsView } from './assistantResults';
import { createAssistantSearch } from './assistantSearch';
import { createAssistantSettings } from './assistantSettings';
import type { ColorKey } from './colors';
import { createSources, hasSource, isFolderSearch } from './database';
import { chooseFilesAndFolders, confirmWithPermanentWarnings, message, openFileDialog } from './dialogs';
import { hotkeys } from './hotkeysStore';
import { createLegacyCleanup } from './legacyCleanup';
import { createMetadata } from './metadata';
import { closeProcessPopup, openProcessPopup, sourceChanging } from './processPopup';
import { provideMenu } from '../menu/mainMenu';
import { results, savedResultsSources } from './results/state';
import type { ResultRow as ModelRow } from './results/types';
import { placeholderRow } from './results/views';
import { openingOf, sameSource } from './resultsSource';
import { createSearchFlow, type ResultsHandOff } from './search';
import { settings } from './settings';
import { invoke, mirroredStorage, osInfo, watchReplies } from './shell';
import { createStatus } from './status';
import { derived } from './store';
import { colorSchemes, colorSetters } from './windowColors';

export const status = createStatus();
// The detail bar follows a search's reply as it arrives.
watchReplies((name, received, total) => {
  if (name === 'search' || name === 'rerank_results') status.showReceived(received, total);
});

export const sources = createSources({
  invoke,
  prefs: settings,
  status,
  storage: mirroredStorage,
  events: window,
  message,
  chooseFilesAndFolders,
  openFile: openFileDialog,
  homeFolder: async () => (await osInfo()).home || null,
  clearResults: () => {
    results.clearResults();
    closeProcessPopup();
  },
  adoptResults: (source) => results.resultsSourceStore.set(source),
  offerLegacyCleanup: (_url, stillOpen) => legacy.offerLegacyCleanup(stillOpen),
});

// The Process and Replace popups close the moment an open starts, and stay closed until it ends.
// Rows of an opening that is no longer the open one (the source closed or opened again, here or
// in another tab) are rows the back end refuses: they leave the screen.
sources.databaseStore.subscribe((record) => {
  sourceChanging.set(Boolean(record?.isLoading));
  const shown = results.resultsSourceStore.get();
  if (!shown || record?.isLoading || record?.error) return;
  if (!sameSource(shown, openingOf(record))) {
    results.clearResults();
    closeProcessPopup();
  }
});

// Load Results shows saved results only under their own source, opened as the user's open does.
savedResultsSources.sourceRecord = () => sources.databaseStore.get();
savedResultsSources.openSource = async (url) => {
  const record = await sources.setDatabase(url);
  if (record === null) await sources.reportOpenFailure(url);
  return record;
};

// The 1.x clean-up dialogs: after a database opened, from the File menu and for the assistant.
export const legacy = createLegacyCleanup({
  invoke,
  message,
  status,
  databaseOpen: () => hasSource(sources.databaseStore.get()) && !isFolderSearch(sources.databaseStore.get()),
  refreshColumns: async () => {
    const reply = await invoke<string[]>('get_columns');
    const columns = Array.isArray(reply) ? reply : [];
    const source = sources.databaseStore.get();
    if (source) sources.databaseStore.set({ ...source, columns });
    await settings.updatePreference('columns', columns);
  },
});

// The search road hands its groups to the results model, which reads back the run state.
const handOff: ResultsHandOff = {
  setResults: (groups, openSearchWindow, source) =>
    results.setResultsInPieces(groups, openSearchWindow, { progress: (done) => status.showBuildProgress(done) }, source),
  clearResults: () => results.clearResults(),
  groups: () => results.groups(),
  applyReranked: (groups) => results.applyReranked(groups),
  markRows: (rows, checked) => results.markRows(rows as ModelRow[], checked),
  manualCheckCount: () => results.manualCheckCount(),
  restoreManualChecks: () => results.restoreManualChecks(),
  forgetManualChecks: () => results.forgetManualChecks(),
  rankedWithStore: results.rankedWithStore,
  keepOrderChangedStore: results.keepOrderChangedStore,
};

export const search = createSearchFlow({
  // The frame after the change, or a tenth of a second in a window that draws no frames.
  painted: () =>
    new Promise((resolve) => {
      requestAnimationFrame(() => setTimeout(resolve, 0));
      setTimeout(resolve, 100);
    }),
  invoke,
  prefs: settings,
  status,
  sources,
  results: handOff,
  message,
  session: sessionStorage,
  runMetadataSearch: () => metadata.runMetadataSearch(false),
  legacyCleanupRunning: () => legacy.legacyCleanupRunning(),
});

// The Metadata search and Replace Metadata, also what the assistant's metadata requests call.
export const metadata = createMetadata({
  invoke,
  prefs: settings.store,
  fields: search.metadataFields,
  isRemove: search.isRemove,
  results: {
    setResults: (reply, openSearchWindow, source) => results.setResults(reply, openSearchWindow, source),
    clearResults: () => results.clearResults(),
    metadataLiveStore: results.metadataLiveStore,
    resultsSourceStore: results.resultsSourceStore,
  },
  sourceRecord: () => sources.databaseStore.get(),
  shownRows: () => results.filteredItemsStore.get().filter((row) => row !== placeholderRow),
  ensureDatabaseOpen: () => sources.ensureDatabaseOpen(),
  clearSearchNotice: () => status.noResultsReason.set(null),
  message,
  confirm: confirmWithPermanentWarnings,
  showStatus: (shown) => status.setShowStatus(shown),
  setOutcome: (outcome) => status.lastOutcome.set(outcome),
});

results.hooks.openSearchWindow = () => status.searchWindowOpen.set(true);
results.hooks.forgetOfflineAnswers = () => search.offlineAnswers.clear();
results.hooks.clearNoResultsReason = () => status.noResultsReason.set(null);
results.hooks.compareTargetLabel = () => compareTargetLabel(settings.store.get().algorithms) || null;
results.hooks.metadataFind = () => search.metadataFields.get().find;

provideMenu({
  sources: {
    recentDatabases: sources.recentDatabases,
    sourceOpen: derived([sources.databaseStore], () => hasSource(sources.databaseStore.get())),
    sourceOpening: sourceChanging,
    searchRunning: status.showStatus,
    searchWindowOpen: status.searchWindowOpen,
    isRemove: search.isRemove,
  },
  actions: {
    openSource: () => sources.chooseSearchSource(),
    openRecent: (url) => sources.openRecent(url),
    closeSource: () => sources.closeSource(),
    openSearch: () => status.searchWindowOpen.set(true),
    cancelSearch: () => search.requestCancel(),
    removeLegacyData: () => legacy.offerLegacyCleanupAll(),
  },
});

// What the assistant's requests read of the results on screen.
const assistantView: AssistantResultsView = {
  groups: () => results.groups(),
  selected: () => results.selectedItemsStore.get(),
  searchType: () => settings.store.get().search_type,
  keepOrderChanged: () => results.keepOrderChangedStore.get(),
  whyText: (row) => results.whyText(row),
  setCheckedWhere: (test, checked) => results.setCheckedWhere(test, checked),
};

Object.assign(
  assistantHandlers,
  {
    get_results: (payload: unknown) => getResults(payloadObject(payload), assistantView),
    set_checked: (payload: unknown) => setChecked(payloadObject(payload), assistantView),
  },
  createAssistantSettings({
    prefs: settings,
    results: assistantView,
    colors: {
      schemeNames: () => colorSchemes.store.get().map((scheme) => scheme.name),
      saveColorScheme: (name, colors) => colorSchemes.saveColorScheme(name, colors),
      setColors: async (colors) => {
        const current = settings.store.get().colors;
        for (const [key, value] of Object.entries(colors))
          if (current[key as ColorKey] !== value) await colorSetters.setColor(key as ColorKey, value);
      },
    },
    hotkeys: { list: () => hotkeys.store.get(), setHotkey: hotkeys.setHotkey },
  }),
  createAssistantSearch({
    invoke,
    message,
    prefs: settings,
    view: assistantView,
    status,
    sources,
    search,
    results,
    findMetadata: () => metadata.runMetadataSearch(false, { throwErrors: true }),
    openProcessPopup,
    legacy,
  }),
);

export async function chooseSearchCard(card: SearchCard): Promise<void> {
  for (const [field, value] of cardChoice(card)) await settings.updatePreference(field, value as never);
}

export async function toggleAlgorithm(id: string): Promise<void> {
  await settings.updatePreference('algorithms', toggledAlgorithms(settings.store.get().algorithms, id));
}

export async function updateAlgorithm(id: string, changes: Record<string, unknown>): Promise<void> {
  const algorithms = settings.store.get().algorithms.map((a) => (a.id === id ? { ...a, ...changes } : a));
  await settings.updatePreference('algorithms', algorithms);
}


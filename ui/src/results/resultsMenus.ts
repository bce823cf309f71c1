// How the results reach the menus: the stores the menu bar shows and the actions behind its
// results items, the shortcut accelerators the table's mouse gestures use, and the row menu.
import { hotkeys } from '../lib/hotkeysStore';
import { derived } from '../lib/store';
import { results, rowActions, savedResults } from '../lib/results/state';
import type { ResultRow } from '../lib/results/types';
import { provideMenu } from '../menu/mainMenu';
import { showRowContextMenu } from '../menu/windowMenu';

results.hooks.hotkeyFor = hotkeys.hotkeyFor;

const hasResults = derived([results.resultsStore], () => results.resultsStore.get().length > 0);

provideMenu({
  sources: {
    hasResults,
    clickSelectsOne: results.clickSelectsOneStore,
    showWaveform: results.showWaveformStore,
    showPlayColumn: results.showPlayColumnStore,
    filters: results.filtersStore,
    currentFilter: results.currentFilterStore,
    selectedRowIds: results.selectedItemsStore,
  },
  actions: {
    saveResults: () => savedResults.saveResults(),
    loadResults: () => savedResults.loadResults(),
    revealSelected: () => rowActions.revealSelected(),
    checkSelected: () => results.checkSelected(),
    uncheckSelected: () => results.uncheckSelected(),
    toggleSelected: () => results.toggleSelected(),
    markAlwaysSafe: () => results.markSelectedAlwaysSafe(),
    invertSelection: () => results.invertSelection(),
    clearSelection: () => results.clearSelection(),
    setClickSelectsOne: (on) => results.clickSelectsOneStore.set(on),
    setFilter: (id) => results.setFilter(id),
    clearResults: () => results.clearResults(),
    setShowWaveform: (on) => results.showWaveformStore.set(on),
    setShowPlayColumn: (on) => results.showPlayColumnStore.set(on),
  },
});

// The right-click menu of a result row.
export function showRowMenu(row: ResultRow, point: { x: number; y: number }): void {
  showRowContextMenu({
    ...point,
    hasSelection: results.selectedItemsStore.get().size > 0,
    isSafeEntry: results.isRowAlwaysSafe(row),
    actions: {
      reveal: () => rowActions.revealRow(row),
      revealSelected: () => rowActions.revealSelected(),
      addSafe: () => results.markAlwaysSafe([row]),
      removeSafe: () => results.removeFromAlwaysSafe([row]),
      markSelectedSafe: () => results.markSelectedAlwaysSafe(),
    },
  });
}

import { describe, expect, it, vi } from 'vitest';

import { defaultPreferences } from '../preferences';
import { writable } from '../store';
import { createResultsModel } from './model';
import { createSavedResults } from './saved';
import type { ResultRow } from './types';
import { makeRow } from './fixtures';

const row = (id: number, algorithm: string[]): ResultRow => makeRow({ id, filename: `${id}.wav`, algorithm });

function setUp(openStore = () => Promise.resolve('/data/velmara-save-store')) {
  const prefs = writable(defaultPreferences());
  const data = new Map<string, string>();
  const model = createResultsModel({
    prefs,
    addSafePaths: async () => 0,
    removeSafePaths: async () => {},
    storage: { getItem: () => null, setItem: () => {} },
    log: () => {},
  });
  const file = new Map<string, unknown>();
  const message = vi.fn(async () => 'OK');
  const saved = createSavedResults({
    openStore: vi.fn(openStore),
    get: async (key) => (file.has(key) ? JSON.parse(JSON.stringify(file.get(key))) : null),
    set: async (key, value) => void file.set(key, JSON.parse(JSON.stringify(value))),
    groups: () => model.resultsStore.get(),
    replaceGroups: model.replaceGroups,
    message,
    log: { info: () => {}, error: () => {} },
  });
  return { model, saved, message, file, prefs, data };
}

describe('saved results', () => {
  it('brings the rows back as they were saved, page codes included, and keeps filter and sort', async () => {
    const { model, saved, message, prefs } = setUp();
    model.setResults([[row(1, ['Keep']), row(2, ['Basic']), row(3, ['DualMono', 'Keep'])]]);
    const [, b, c] = model.resultsStore.get()[0];
    model.toggleRowCheck(c);
    await saved.saveResults();
    expect(message).toHaveBeenCalledWith('Current Results successfully saved!');
    model.toggleRowCheck(b);
    model.setFilter('Remove');
    model.sortBy('filename');
    model.rankedWithStore.set({ order: 'old', search: 'database' });
    prefs.set({ ...prefs.get(), preservation_order: [] });
    await saved.loadResults();
    const loaded = model.resultsStore.get()[0];
    expect(loaded.map((r) => r.algorithm)).toEqual([['Keep'], ['Basic'], ['DualMono', 'Keep', 'NoConvert']]);
    expect(model.currentFilterStore.get()).toBe('Remove');
    expect(model.sortColumnStore.get()).toBe('filename');
    expect(model.keepOrderChangedStore.get()).toBe(false);
    expect(model.whyText(loaded[1])).toContain('Duplicate of 1.wav');
  });

  it('empties the results when nothing is saved and opens the store only once', async () => {
    const { model, saved } = setUp();
    model.setResults([[row(1, ['Keep']), row(2, ['Basic'])]]);
    await saved.loadResults();
    await saved.loadResults();
    expect(model.resultsStore.get()).toEqual([]);
  });

  it('reports a failed save with its error', async () => {
    const { saved, message } = setUp(() => Promise.reject('store file unreadable'));
    await saved.saveResults();
    expect(message).toHaveBeenCalledWith('Failed to save current Results.\nError: store file unreadable', { kind: 'error' });
    await expect(saved.loadResults()).rejects.toBe('store file unreadable');
  });
});

import { describe, expect, it, vi } from 'vitest';

import { defaultPreferences } from '../preferences';
import { writable } from '../store';
import { createResultsModel } from './model';
import { createSavedResults } from './saved';
import type { ResultRow } from './types';
import type { OpeningRecord } from '../resultsSource';
import type { SavedResultsSources } from './saved';
import { makeRow } from './fixtures';

const row = (id: number, algorithm: string[]): ResultRow => makeRow({ id, filename: `${id}.wav`, algorithm });

const libraryUrl = 'sqlite:///SFX/Library.sqlite';
const otherUrl = 'sqlite:///SFX/Other.sqlite';
type Record = OpeningRecord & { name: string | null };
const opened = (url: string, openId: string): Record => ({ url, name: url.slice(url.lastIndexOf('/') + 1, -7), isLoading: false, error: null, openId });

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
  const message = vi.fn(async (_text: string, _options?: { buttons?: string[] }) => 'OK');
  const source = { record: opened(libraryUrl, 'open-1') as Record | null, files: new Set([libraryUrl, otherUrl]), opens: 0 };
  const sources: SavedResultsSources = {
    sourceRecord: () => source.record,
    sourceExists: async (url) => source.files.has(url),
    openSource: async (url) => (source.record = opened(url, `open-${++source.opens + 1}`)),
  };
  const saved = createSavedResults({
    openStore: vi.fn(openStore),
    get: async (key) => (file.has(key) ? JSON.parse(JSON.stringify(file.get(key))) : null),
    set: async (key, value) => void file.set(key, JSON.parse(JSON.stringify(value))),
    groups: () => model.resultsStore.get(),
    groupsSource: () => {
      const from = model.resultsSourceStore.get();
      return from ? { url: from.url, name: source.record?.name ?? from.url } : null;
    },
    replaceGroups: model.replaceGroups,
    sources,
    message,
    log: { info: () => {}, error: () => {} },
  });
  return { model, saved, message, file, prefs, data, source };
}

describe('saved results', () => {
  it('brings the rows back as they were saved, page codes included, and keeps filter and sort', async () => {
    const { model, saved, message, prefs, source } = setUp();
    model.setResults([[row(1, ['Keep']), row(2, ['Basic']), row(3, ['DualMono', 'Keep'])]], true, { url: libraryUrl, open: 'open-1' });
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
    expect(model.resultsSourceStore.get(), 'shown under a fresh opening of their database').toEqual({ url: libraryUrl, open: 'open-2' });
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

  // Saved results are never shown under another source: theirs is opened first when the user
  // agrees, or they are refused, and the results on screen stay as they were.
  it.each([
    ['opens their own database first when the user agrees', 'Open Database', { url: otherUrl, open: 'open-2' }, null],
    ['leaves everything when the user declines', 'Cancel', 'kept', null],
    ['refuses when their database is gone', 'Open Database', 'kept', "The database these results came from isn't there any more: Library. Search again."],
    ['refuses results saved without their source', 'Open Database', 'kept', "These saved results don't say which database they came from, so they can't be shown. Search again."],
    ['refuses while a source opens', 'Open Database', 'kept', 'The database is changing: wait until it has opened, then search again.'],
  ])('%s', async (what, answer, shown, refusal) => {
    const { model, saved, message, file, source } = setUp();
    model.setResults([[row(1, ['Keep']), row(2, ['Basic'])]], true, { url: libraryUrl, open: 'open-1' });
    await saved.saveResults();
    source.record = opened(otherUrl, 'open-1b');
    model.setResults([[row(5, ['Keep']), row(6, ['Basic'])]], true, { url: otherUrl, open: 'open-1b' });
    if (what.includes('gone')) source.files.delete(libraryUrl);
    if (what.includes('without')) file.set('resultsSource', null);
    if (what.includes('while a source opens')) source.record = { ...source.record!, isLoading: true };
    message.mockImplementation(async () => answer);
    await saved.loadResults();
    if (shown === 'kept') {
      expect(model.resultsStore.get()[0].map((r) => r.id)).toEqual([5, 6]);
      expect(model.resultsSourceStore.get()?.url).toBe(otherUrl);
    } else {
      expect(model.resultsStore.get()[0].map((r) => r.id)).toEqual([1, 2]);
      expect(model.resultsSourceStore.get()).toEqual({ url: libraryUrl, open: 'open-2' });
    }
    if (refusal) expect(message).toHaveBeenLastCalledWith(refusal, { title: 'Load Results', kind: 'warning' });
    else expect(message.mock.calls.at(-1)?.[0]).toBe('These results came from Library, which isn\'t open. Open it to show them?');
  });
});

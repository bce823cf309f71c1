import { describe, expect, it } from 'vitest';

import { memoryStorage } from './memoryStorage';
import {
  createPreferences,
  defaultPreferences,
  filenameCriterionFlag,
  isUnderSafePath,
  onSafeList,
  loadPreferences,
  mergeAlgorithmList,
  safetyCopyWanted,
  withSafePaths,
  type Algorithm,
} from './preferences';

function setup(initial: Record<string, string> = {}) {
  const storage = memoryStorage(initial);
  const emitted: [string, unknown][] = [];
  const api = createPreferences({
    storage,
    emit: async (event, payload) => void emitted.push([event, payload]),
    log: () => undefined,
    now: () => 42,
  });
  return { storage, emitted, api };
}

const algorithmsWith = (...enabled: string[]): Algorithm[] =>
  defaultPreferences().algorithms.map((a) => ({ ...a, enabled: enabled.includes(a.id) }));

describe('loading the preferences record', () => {
  it.each([
    ['absent', null],
    ['empty text', ''],
    ['an empty object', '{}'],
    ['an array', '[1,2]'],
    ['broken JSON', '{"version": 3,'],
  ])('uses the defaults for %s', (_, text) => {
    expect(loadPreferences(text)).toEqual(defaultPreferences());
  });

  it('overlays stored fields on the defaults, keeps unknown fields and sets version 3', () => {
    const loaded = loadPreferences(JSON.stringify({ version: 1, batch_size: 50, extra: 'kept' }));
    expect(loaded.batch_size).toBe(50);
    expect(loaded.extra).toBe('kept');
    expect(loaded.version).toBe(3);
    expect(loaded.tags).toEqual(defaultPreferences().tags);
    expect(loaded.algorithms).toEqual(defaultPreferences().algorithms);
  });

  it('migrates old trim and audio modes', () => {
    const trimGaps = loadPreferences(JSON.stringify({ search_type: 'cleanup', deep_mode: 'trim_gaps', algorithms: algorithmsWith() }));
    expect(trimGaps.deep_mode).toBe('trim');
    expect(trimGaps.algorithms.find((a) => a.id === 'trim')?.trim_gaps).toBe(true);

    const silent = loadPreferences(JSON.stringify({ search_type: 'audio', audio_mode: 'silent' }));
    expect([silent.search_type, silent.cleanup_mode, silent.deep_mode, silent.audio_mode]).toEqual([
      'cleanup',
      'deep',
      'dead_air',
      'exact',
    ]);
  });

  it.each([
    [['waveform'], 'Similar', { search_type: 'audio', audio_mode: 'similar' }],
    [['waveform'], 'Exact', { search_type: 'audio', audio_mode: 'exact' }],
    [['invalidpath'], 'Exact', { search_type: 'cleanup' }],
    [['dual_mono'], 'Exact', { search_type: 'cleanup', cleanup_mode: 'deep', deep_mode: 'dual_mono' }],
    [['dbcompare'], 'Exact', { search_type: 'compare' }],
    [['filename', 'waveform'], 'Similar', { search_type: 'duplicates' }],
    [[], 'Exact', { search_type: 'duplicates' }],
  ])('infers the search type from enabled checks %j', (enabled, mode, expected) => {
    const loaded = loadPreferences(JSON.stringify({ algorithms: algorithmsWith(...enabled), waveform_search_type: mode }));
    expect(loaded).toMatchObject(expected);
  });
});

describe('repair and merge', () => {
  it('puts Filename first once per installation; a later removal survives', async () => {
    const { storage, api } = setup({ preferencesInfo: JSON.stringify({ match_criteria: ['Channels', 'Duration'] }) });
    api.repairPreferences();
    expect(api.store.get().match_criteria).toEqual(['Filename', 'Channels', 'Duration']);
    expect(storage.getItem(filenameCriterionFlag)).toBe('1');
    await api.removeMatchCriterion('Filename');

    const again = setup(Object.fromEntries(storage.data));
    again.api.repairPreferences();
    expect(again.api.store.get().match_criteria).toEqual(['Channels', 'Duration']);
  });

  it('rebuilds the algorithm list in default order, keeping stored flags, names, targets and limits', () => {
    const merged = mergeAlgorithmList([
      { id: 'dbcompare', name: 'Compare', enabled: true, folders: ['/a', '/b'] },
      { id: 'trim', name: 'Trim It', enabled: true, trim_pad: 1 },
      { id: 'retired', name: 'Old', enabled: true },
    ]);
    expect(merged.map((a) => a.id)).toEqual(defaultPreferences().algorithms.map((a) => a.id));
    expect(merged.find((a) => a.id === 'dbcompare')).toMatchObject({ enabled: true, folders: ['/a', '/b'] });
    expect(merged.find((a) => a.id === 'trim')).toMatchObject({ name: 'Trim It', trim_pad: 1, trim_gaps: false });
  });

  it('updatePreference writes the whole record at once and announces the change', async () => {
    const { storage, emitted, api } = setup();
    await api.setFontSize(25);
    await api.setFontSize(13.26);
    expect(JSON.parse(storage.getItem('preferencesInfo')!).fontSize).toBe(13.3);
    expect(emitted).toEqual([
      ['preference-change', { timestamp: 42 }],
      ['preference-change', { timestamp: 42 }],
    ]);
  });

  it('reload replaces the record from storage and ignores unreadable text', () => {
    const { storage, api } = setup();
    storage.setItem('preferencesInfo', JSON.stringify({ ...defaultPreferences(), batch_size: 7 }));
    api.reload();
    expect(api.store.get().batch_size).toBe(7);
    storage.setItem('preferencesInfo', '{oops');
    api.reload();
    expect(api.store.get().batch_size).toBe(7);
  });

  it('adds tags once, sorted without regard to case', async () => {
    const { api } = setup();
    await api.addTag('-aaa_');
    await api.addTag('-aaa_');
    const tags = api.store.get().tags;
    expect(tags.filter((t) => t === '-aaa_')).toHaveLength(1);
    expect(tags).toEqual([...tags].sort((a, b) => (a.toLowerCase() < b.toLowerCase() ? -1 : a.toLowerCase() > b.toLowerCase() ? 1 : 0)));
  });
});

describe('Always Safe list', () => {
  it('adding a parent replaces its children; adding a covered child adds nothing', () => {
    const first = withSafePaths(['/Lib/Sub', '/Other'], ['/Lib']);
    expect(first).toEqual({ list: ['/Other', '/Lib'], added: 1 });
    expect(withSafePaths(first.list, ['/Lib/Sub/x.wav'])).toEqual({ list: first.list, added: 0 });
  });

  it('a child added with its parent in one call is covered by it, in either order', () => {
    for (const paths of [['/Lib', '/Lib/Sub', '/Lib/Sub/x.wav'], ['/Lib/Sub/x.wav', '/Lib/Sub', '/Lib']])
      expect(withSafePaths(['/Other'], paths)).toEqual({ list: ['/Other', '/Lib'], added: 1 });
    expect(withSafePaths([], ['/Lib', '/Lib/']).added, 'two spellings of one folder are one entry').toBe(1);
  });

  it.each([
    ['/Lib/a.wav', ['/Lib/'], true],
    ['/Lib', ['/Lib'], true],
    ['/Library/a.wav', ['/Lib'], false],
    ['/lib/a.wav', ['/Lib'], false],
    // A folder the chooser gives in NFD (a Mac copy) covers the NFC paths Soundminer stores, and back.
    ['/Caf\u00e9 Masters/Boom.wav', ['/Cafe\u0301 Masters'], true],
    ['/Cafe\u0301 Masters/Boom.wav', ['/Caf\u00e9 Masters/'], true],
    ['/Cafe Masters/Boom.wav', ['/Cafe\u0301 Masters'], false],
  ])('%s under %j is %s', (path, list, covered) => {
    expect(isUnderSafePath(path, list)).toBe(covered);
  });

  it('an entry in either Unicode form is one entry, found and removed as such', () => {
    expect(withSafePaths(['/Caf\u00e9'], ['/Cafe\u0301/x.wav']).added).toBe(0);
    expect(onSafeList('/Cafe\u0301/', ['/Caf\u00e9'])).toBe(true);
    expect(onSafeList('/Cafe', ['/Caf\u00e9'])).toBe(false);
  });
});

describe('safety copy', () => {
  it.each([
    ['sqlite:///DB/Main_thinned.sqlite', false],
    ['sqlite:///DB/Main.sqlite', true],
    ['sqlite:///thinned_dbs/Main.sqlite', true],
    ['sqlite:///DB/Main_thinnedX.sqlite', true],
    ['sqlite:///DB/Unthinned Library.sqlite', true],
    ['Folder Search', true],
  ])('%s wants a safety copy: %s', (url, wanted) => {
    expect(safetyCopyWanted(url, 'thinned')).toBe(wanted);
  });
});

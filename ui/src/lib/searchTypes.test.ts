import { describe, expect, it } from 'vitest';

import {
  buildSearchSwitches,
  canRunSearchType,
  compareTargetLabel,
  currentSearchCard,
  maxDurationMinutes,
  maxDurationSeconds,
  parseNameWords,
  searchHint,
  searchPreferences,
  searchSummary,
  silenceFromSlider,
  silenceLabel,
} from './searchTypes';
import { defaultPreferences, type Algorithm, type Preferences } from './preferences';

function prefsWith(changes: Partial<Preferences>, algorithms: Record<string, Partial<Algorithm>> = {}): Preferences {
  const base = defaultPreferences();
  return {
    ...base,
    ...changes,
    algorithms: base.algorithms.map((a) => (algorithms[a.id] ? { ...a, ...algorithms[a.id] } : a)),
  };
}

const checkIds = ['basic', 'filename', 'audiosuite', 'waveform', 'dual_mono', 'filetags', 'invalidpath', 'duration', 'longduration', 'silent', 'trim', 'downsample', 'dbcompare'];
const onChecks = (switches: Record<string, unknown>) => checkIds.filter((id) => switches[id] === true);

describe('buildSearchSwitches', () => {
  it('sends exactly the 22 keys', () => {
    const keys = Object.keys(buildSearchSwitches(defaultPreferences())).sort();
    expect(keys).toEqual(
      [...checkIds, 'min_dur', 'max_dur', 'silent_db', 'downsample_level', 'trim_pad', 'trim_gaps', 'compare_db', 'compare_folders', 'compare_missing'].sort(),
    );
  });

  it.each([
    {
      what: 'duplicates forces basic on and keeps the suffix flags',
      prefs: prefsWith({ search_type: 'duplicates' }, { basic: { enabled: false }, filename: { enabled: true }, audiosuite: { enabled: true }, invalidpath: { enabled: true } }),
      on: ['basic', 'filename', 'audiosuite'],
    },
    {
      what: 'deep trim turns on only trim, with the entry gaps',
      prefs: prefsWith(
        { search_type: 'cleanup', cleanup_mode: 'deep', deep_mode: 'trim' },
        { trim: { trim_gaps: true, trim_pad: 1.5 }, silent: { silent_db: -70 }, invalidpath: { enabled: true }, duration: { enabled: true }, dual_mono: { enabled: true } },
      ),
      on: ['trim'],
      values: { trim_gaps: true, trim_pad: 1.5, silent_db: -70 },
    },
    {
      what: 'old trim_gaps mode sets the gaps switch',
      prefs: prefsWith({ search_type: 'cleanup', cleanup_mode: 'deep', deep_mode: 'trim_gaps' }, { trim: { trim_gaps: false } }),
      on: ['trim'],
      values: { trim_gaps: true },
    },
    {
      what: 'basic cleanup keeps its own flags, min_dur 0 when the entry has none, deep checks off',
      prefs: (() => {
        const p = prefsWith({ search_type: 'cleanup', cleanup_mode: 'basic' }, { invalidpath: { enabled: true }, duration: { enabled: true }, dual_mono: { enabled: true }, audiosuite: { enabled: true } });
        delete p.algorithms.find((a) => a.id === 'duration')!.min_dur;
        return p;
      })(),
      on: ['invalidpath', 'duration'],
      values: { min_dur: 0, audiosuite: false },
    },
    {
      what: 'similarity turns on only waveform',
      prefs: prefsWith({ search_type: 'audio', audio_mode: 'subset' }, { basic: { enabled: true } }),
      on: ['waveform'],
    },
    {
      what: 'compare keeps only dbcompare, a null database goes as empty text',
      prefs: prefsWith({ search_type: 'compare', compare_mode: 'not_in_other' }, { dbcompare: { enabled: true, db: 'sqlite://null', folders: ['/a'] } }),
      on: ['dbcompare'],
      values: { compare_db: '', compare_folders: ['/a'], compare_missing: true },
    },
    {
      what: 'compare_missing follows the mode for every type',
      prefs: prefsWith({ search_type: 'duplicates', compare_mode: 'not_in_other' }),
      on: ['basic'],
      values: { compare_missing: true, max_dur: 600, downsample_level: -80 },
    },
  ])('$what', ({ prefs, on, values }) => {
    const switches = buildSearchSwitches(prefs);
    expect(onChecks(switches)).toEqual(on);
    if (values) expect(switches).toMatchObject(values);
  });
});

describe('searchPreferences', () => {
  it.each([
    ['similar', 'Similar', false],
    ['subset', 'Subset', true],
    ['exact', 'Exact', false],
    [undefined, 'Exact', false],
  ])('audio mode %s', (mode, type, subset) => {
    const pref = searchPreferences({ ...defaultPreferences(), audio_mode: mode as string });
    expect(pref.waveform_search_type).toBe(type);
    expect(pref.subset_search).toBe(subset);
    expect(pref.match_criteria).toEqual(['Filename', 'Channels', 'Duration']);
  });
});

describe('compareTargetLabel and canRunSearchType', () => {
  it.each([
    [{ folders: ['/SFX/Lib'] }, 'Lib'],
    [{ folders: ['/SFX/Lib', '/SFX/Old/'] }, 'Lib and Old'],
    [{ folders: ['/SFX/Lib', '/b', '/c'] }, 'Lib and 2 more folders'],
    [{ db: 'sqlite:///db/Main.SQLITE' }, 'Main'],
    [{ db: 'sqlite://undefined' }, ''],
    [{}, ''],
  ])('%j → %s', (compare, label) => {
    const prefs = prefsWith({}, { dbcompare: compare });
    expect(compareTargetLabel(prefs.algorithms)).toBe(label);
  });

  it('tells which types have something to run', () => {
    const plain = defaultPreferences().algorithms;
    expect(canRunSearchType('duplicates', plain)).toBe(true);
    expect(canRunSearchType('audio', plain)).toBe(true);
    expect(canRunSearchType('cleanup', plain)).toBe(false);
    expect(canRunSearchType('cleanup', plain, 'deep')).toBe(true);
    expect(canRunSearchType('metadata', plain)).toBe(false);
    expect(canRunSearchType('compare', plain)).toBe(false);
    expect(canRunSearchType('compare', prefsWith({}, { dbcompare: { folders: ['/x'] } }).algorithms)).toBe(true);
    expect(canRunSearchType('cleanup', prefsWith({}, { silent: { enabled: true } }).algorithms)).toBe(true);
  });
});

describe('summary and hint', () => {
  it.each([
    [prefsWith({ search_type: 'duplicates' }, { filename: { enabled: true } }), 'Match on Filename + Channels + Duration · Common Duplicate Suffixes'],
    [prefsWith({ search_type: 'cleanup', cleanup_mode: 'deep', deep_mode: 'dead_air' }, { silent: { silent_db: -150 } }), 'Deep · Dead Air digital silence'],
    [prefsWith({ search_type: 'cleanup', cleanup_mode: 'deep', deep_mode: 'dead_air' }, { silent: { silent_db: -40 } }), 'Deep · Dead Air below -40 dB'],
    [prefsWith({ search_type: 'cleanup', cleanup_mode: 'deep', deep_mode: 'trim' }, { trim: { trim_gaps: true } }), 'Deep · Trim Gaps · below -60 dB · keep 0.5 s'],
    [prefsWith({ search_type: 'cleanup', cleanup_mode: 'deep', deep_mode: 'downsample' }), 'Deep · Downsample · threshold -80 dB'],
    [prefsWith({ search_type: 'cleanup', cleanup_mode: 'basic' }, { invalidpath: { enabled: true }, longduration: { enabled: true }, filetags: { enabled: true } }), 'Missing files · Over 600 s · Name contains …'],
    [prefsWith({ search_type: 'cleanup', cleanup_mode: 'basic' }), 'Nothing selected'],
    [prefsWith({ search_type: 'audio', audio_mode: 'similar', similarity_threshold: 90, similar_careful: true }), 'Similar · at least 90% alike · Careful'],
    [prefsWith({ search_type: 'audio', audio_mode: 'odd' }), 'Exact'],
    [prefsWith({ search_type: 'compare', compare_mode: 'not_in_other' }, { dbcompare: { folders: ['/x/Old'] } }), 'Not in Old'],
    [prefsWith({ search_type: 'compare' }), 'Nothing chosen to compare against'],
    [prefsWith({ search_type: 'metadata' }), 'Nothing to find yet'],
  ])('summary %#: %s', (prefs, text) => {
    expect(searchSummary(prefs)).toBe(text);
  });

  it('quotes the metadata find text', () => {
    expect(searchSummary(prefsWith({ search_type: 'metadata' }), { find: 'door', column: 'Description' })).toBe('“door” in Description');
  });

  it.each([
    [prefsWith({ search_type: 'duplicates' }, { filename: { enabled: true }, audiosuite: { enabled: true } }), 'Copies saved under a different name need Deep.'],
    [prefsWith({ search_type: 'cleanup', cleanup_mode: 'deep', deep_mode: 'dead_air' }, { silent: { silent_db: -50 } }), 'Check the loudest results at the top before processing.'],
    [prefsWith({ search_type: 'cleanup', cleanup_mode: 'deep', deep_mode: 'downsample' }, { downsample: { downsample_level: -70 } }), 'Check your results before processing.'],
    [prefsWith({ search_type: 'compare' }), 'Nothing in the other database is ever changed.'],
    [prefsWith({ search_type: 'cleanup', cleanup_mode: 'basic' }, { invalidpath: { enabled: true } }), 'Files on disconnected drives are never marked as missing.'],
    // Nothing ticked: the hint says what to tick (a deep check left on does not count).
    [prefsWith({ search_type: 'cleanup', cleanup_mode: 'basic' }, { dual_mono: { enabled: true } }), 'Tick Missing files, Shorter than, Longer than or Name contains.'],
  ])('hint %#', (prefs, line2) => {
    expect(searchHint(prefs)[1]).toBe(line2);
  });

  it('writes warnings with the typographic minus', () => {
    const [line1] = searchHint(prefsWith({ search_type: 'cleanup', cleanup_mode: 'deep', deep_mode: 'trim' }, { silent: { silent_db: -50 } }));
    expect(line1.startsWith('Warning: above \u221260 dB')).toBe(true);
  });
});

describe('cards and option values', () => {
  it('picks the card from type and cleanup mode', () => {
    expect(currentSearchCard({ search_type: 'cleanup', cleanup_mode: 'deep' }).id).toBe('deepclean');
    expect(currentSearchCard({ search_type: 'cleanup', cleanup_mode: 'basic' }).id).toBe('cleanup');
    expect(currentSearchCard({}).id).toBe('duplicates');
    expect(currentSearchCard({ search_type: 'bogus' as Preferences['search_type'] }).id).toBe('duplicates');
  });

  it('converts the option fields', () => {
    expect(parseNameWords(' copy, .new., copy ,')).toEqual(['copy', '.new.']);
    expect(maxDurationSeconds(2.5)).toBe(150);
    expect(maxDurationMinutes(150)).toBe(2.5);
    expect(maxDurationMinutes(100)).toBe(1.67);
    expect(silenceFromSlider(-121)).toBe(-150);
    expect(silenceFromSlider(-80)).toBe(-80);
    expect(silenceLabel(-150)).toBe('−∞ (silent)');
    expect(silenceLabel(-60)).toBe('-60 dB');
  });
});

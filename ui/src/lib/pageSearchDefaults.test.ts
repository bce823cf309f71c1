// The benchmarks send what a fresh page sends: bench/page_search_defaults.json must hold the
// `search` arguments these modules build from the default preferences; after the defaults change,
// write the file again from the failure's "received" value.
import { expect, it } from 'vitest';
import saved from '../../../bench/page_search_defaults.json?raw';
import { buildSearchSwitches, searchPreferences } from './searchTypes';
import { defaultPreferences, type Preferences } from './preferences';

function searchArgs(changes: Partial<Preferences>): Record<string, unknown> {
  const prefs = { ...defaultPreferences(), ...changes } as Preferences;
  return { enabled: buildSearchSwitches(prefs), pref: searchPreferences(prefs) };
}

it('the benchmarks send the search arguments of a fresh page', () => {
  const built = {
    duplicates: searchArgs({}),
    audio_exact: searchArgs({ search_type: 'audio', audio_mode: 'exact' }),
    audio_similar: searchArgs({ search_type: 'audio', audio_mode: 'similar' }),
  };
  expect(JSON.parse(saved)).toEqual(built);
});

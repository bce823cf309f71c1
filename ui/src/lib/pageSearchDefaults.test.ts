// The benchmarks send what a fresh page sends: bench/page_search_defaults.json must hold the
// `search` arguments these modules build from the default preferences. Run with
// VELMARA_WRITE_PAGE_DEFAULTS=1 to write the file again after the defaults change.
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { expect, it } from 'vitest';
import { buildSearchSwitches, searchPreferences } from './algorithms';
import { defaultPreferences, type Preferences } from './preferences';

const file = fileURLToPath(new URL('../../../bench/page_search_defaults.json', import.meta.url));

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
  if (process.env.VELMARA_WRITE_PAGE_DEFAULTS) writeFileSync(file, JSON.stringify(built, null, 2) + '\n');
  expect(JSON.parse(readFileSync(file, 'utf8'))).toEqual(built);
});

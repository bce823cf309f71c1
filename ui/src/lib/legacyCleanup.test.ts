import { describe, expect, it } from 'vitest';

import { createLegacyCleanup, legacyTexts, type LegacyDatabase } from './legacyCleanup';

type Reply = (args: Record<string, unknown>) => unknown;

const database = (name: string): LegacyDatabase => ({ path: `/sm/${name}.sqlite`, name, columns: ['VELMARA_FP'] });

function setup(replies: Record<string, Reply>, answers: string[] = []) {
  const calls: [string, Record<string, unknown>][] = [];
  const asked: { text: string; title?: string; kind?: string; buttons?: string[] }[] = [];
  const shown: boolean[] = [];
  const logged: string[] = [];
  let refreshed = 0;
  const cleanup = createLegacyCleanup({
    invoke: async <T,>(name: string, args: Record<string, unknown> = {}) => {
      calls.push([name, args]);
      if (name === 'remove_legacy_data') expect(cleanup.legacyCleanupRunning()).toBe(true);
      if (!replies[name]) throw `no reply for ${name}`;
      return (await replies[name](args)) as T;
    },
    message: async (text, options = {}) => {
      asked.push({ text, ...options });
      return answers.shift() ?? 'OK';
    },
    status: { setShowStatus: (value) => shown.push(value), resetProgress: () => {} },
    databaseOpen: () => true,
    refreshColumns: async () => void refreshed++,
    log: (message) => logged.push(message),
  });
  return { cleanup, calls, asked, shown, logged, refreshed: () => refreshed };
}

describe('the offer for the open database', () => {
  it('says how many other databases have the data, and each answer runs its removal', async () => {
    const table: [string, boolean | null][] = [
      [legacyTexts.removeAllRecommended, true],
      ['Yes', true],
      [legacyTexts.removeThis, false],
      ['No', false],
      [legacyTexts.notNow, null],
    ];
    for (const [answer, all] of table) {
      const page = setup(
        { check_legacy_data: () => ['VELMARA_FP'], find_legacy_databases: () => [database('Main'), database('A'), database('B')], remove_legacy_data: () => 'Removed from 3 databases.' },
        [answer, 'Proceed'],
      );
      await page.cleanup.offerLegacyCleanup();
      expect(page.asked[0]).toEqual({
        text: `${legacyTexts.explanation}\n\n2 other databases in the same folder also contain this data.`,
        title: 'Stale Data Found',
        kind: 'warning',
        buttons: ['Remove from All Databases (Recommended)', 'Remove from This Database', 'Not Now'],
      });
      const removal = page.calls.find(([name]) => name === 'remove_legacy_data');
      expect(removal?.[1], answer).toEqual(all === null ? undefined : { all });
      if (all !== null) {
        expect(page.shown).toEqual([true, false]);
        expect(page.refreshed()).toBe(1);
        expect(page.asked.at(-1)).toMatchObject({ text: 'Removed from 3 databases.', title: 'Stale Data Removed' });
        expect(page.cleanup.legacyCleanupRunning()).toBe(false);
      }
    }
  });

  it('ends quietly without 1.x data or when the check fails; a failed listing counts no others', async () => {
    const none = setup({ check_legacy_data: () => [] });
    await none.cleanup.offerLegacyCleanup();
    const failed = setup({ check_legacy_data: () => Promise.reject('locked') });
    await failed.cleanup.offerLegacyCleanup();
    expect([none.asked, failed.asked]).toEqual([[], []]);
    expect(failed.logged).toEqual(['Could not check for VELMARA 1.x data:']);

    // Another open began while the check was answered: the reply is that database's, so no offer.
    const overtaken = setup({ check_legacy_data: () => ['VELMARA_FP'], find_legacy_databases: () => [database('Old')] });
    await overtaken.cleanup.offerLegacyCleanup(() => false);
    expect(overtaken.asked).toEqual([]);

    const alone = setup({ check_legacy_data: () => ['VELMARA_FP'], find_legacy_databases: () => Promise.reject('no folder') }, ['Not Now']);
    await alone.cleanup.offerLegacyCleanup();
    expect(alone.asked[0].text).toBe(legacyTexts.explanation);
    expect(alone.logged).toEqual(['Could not check other databases:']);
  });
});

describe('the offer for every database and the removal', () => {
  it('lists the databases, says when there are none, and shows a failed listing', async () => {
    const two = setup({ find_legacy_databases: () => [database('Main'), database('Music')] }, ['Not Now']);
    await two.cleanup.offerLegacyCleanupAll();
    expect(two.asked).toEqual([
      { text: `${legacyTexts.explanation}\n\nFound in 2 databases:\nMain\nMusic`, title: 'Stale Data Found', kind: 'warning', buttons: ['Remove from All Databases', 'Not Now'] },
    ]);
    const none = setup({ find_legacy_databases: () => [] });
    await none.cleanup.offerLegacyCleanupAll();
    expect(none.asked).toEqual([{ text: 'No Velmara 1.x data was found in your Soundminer databases.', title: 'No Stale Data Found', kind: 'info' }]);
    const failed = setup({ find_legacy_databases: () => Promise.reject('Could not find the Soundminer databases folder') });
    await failed.cleanup.offerLegacyCleanupAll();
    expect(failed.asked[0]).toMatchObject({ text: 'Could not check the databases: Could not find the Soundminer databases folder', kind: 'error' });
  });

  it('runs nothing when the Soundminer question is cancelled, and shows a refusal as an error', async () => {
    const cancelled = setup({ find_legacy_databases: () => [database('Main')] }, ['Remove from All Databases', 'Cancel']);
    await cancelled.cleanup.offerLegacyCleanupAll();
    expect(cancelled.asked.map((a) => a.text.split('\n').at(-1))).toEqual(['Main', 'Please ensure Soundminer is fully closed before continuing.']);
    expect(cancelled.calls.map(([name]) => name)).toEqual(['find_legacy_databases']);
    expect(cancelled.shown).toEqual([]);

    const refused = setup({ remove_legacy_data: () => Promise.reject('Soundminer is running. Please quit Soundminer, then try again.') }, ['Proceed']);
    await refused.cleanup.removeLegacyData(false);
    expect(refused.shown).toEqual([true, false]);
    expect(refused.asked.at(-1)).toMatchObject({ text: 'Soundminer is running. Please quit Soundminer, then try again.', title: 'Stale Data Found', kind: 'error' });
    expect(refused.refreshed()).toBe(0);
    expect(refused.cleanup.legacyCleanupRunning()).toBe(false);
  });
});

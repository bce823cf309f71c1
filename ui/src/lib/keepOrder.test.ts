import { describe, expect, it } from 'vitest';

import {
  barColumnFor,
  barOperatorFor,
  createKeepOrder,
  insertInterleavedRule,
  moveRule,
  offerInterleavedRule,
  offeredSplitFilesFlag,
  operatorsFor,
  ruleText,
} from './keepOrder';
import { memoryStorage } from './memoryStorage';
import { createPreferences, defaultPreferences, type PreservationRule } from './preferences';

function setup(initial: Record<string, string> = {}) {
  const storage = memoryStorage(initial);
  const data = storage.data;
  const emitted: string[] = [];
  const prefs = createPreferences({ storage, emit: async (event) => void emitted.push(event), log: () => undefined });
  return { data, storage, emitted, prefs };
}

const r = (column: string, operator: string, variable = ''): PreservationRule => ({ column, operator, variable });

describe('drag and drop', () => {
  const list = ['r1', 'r2', 'r3', 'r4', 'r5', 'r6'];
  it.each([
    ['rule 2 onto rule 5 lands in position 4', 1, 4, ['r1', 'r3', 'r4', 'r2', 'r5', 'r6']],
    ['rule 5 onto rule 2 lands in position 2', 4, 1, ['r1', 'r5', 'r2', 'r3', 'r4', 'r6']],
    ['rule 2 onto the end area becomes last', 1, 6, ['r1', 'r3', 'r4', 'r5', 'r6', 'r2']],
    ['rule 1 onto itself stays', 0, 0, list],
    ['rule 3 onto the next rule stays', 2, 3, list],
    ['a target beyond the end changes nothing', 1, 9, list],
  ])('%s', (_, from, target, expected) => {
    expect(moveRule(list, from, target)).toEqual(expected);
  });
});

describe('rule setters', () => {
  it('adds a rule once, removes the given rules and restores the defaults', async () => {
    const { prefs, emitted } = setup();
    const keepOrder = createKeepOrder(prefs);
    expect(await keepOrder.addKeepOrderRule(r('Pathname', 'Contains', 'LIBRARY'))).toBe(false);
    expect(await keepOrder.addKeepOrderRule(null)).toBe(false);
    expect(emitted).toEqual([]);
    expect(await keepOrder.addKeepOrderRule(r('Pathname', 'Contains', 'library'))).toBe(true);
    expect(prefs.store.get().preservation_order).toHaveLength(17);

    await keepOrder.removeKeepOrderRules([r('Pathname', 'Contains', 'library'), r('Description', 'IsNotEmpty')]);
    const order = prefs.store.get().preservation_order;
    expect(order).toHaveLength(15);
    expect(order[0]).toEqual(r('Pathname', 'DoesNotContain', 'Audio Files'));

    await keepOrder.resetKeepOrder();
    expect(prefs.store.get().preservation_order).toEqual(defaultPreferences().preservation_order);
    expect(emitted.every((event) => event === 'preference-change')).toBe(true);
  });
});

describe('the rule bar', () => {
  it('offers the channel layouts only on Channels and falls back to Is elsewhere', () => {
    expect(operatorsFor('Channels').map((op) => op.id)).toContain('SplitMono');
    expect(operatorsFor('Pathname')).toHaveLength(8);
    expect(barOperatorFor('Pathname', 'Interleaved')).toBe('Is');
    expect(barOperatorFor('Pathname', 'Largest')).toBe('Largest');
    expect(barColumnFor('Keywords', true)).toBe('Pathname');
    expect(barColumnFor('Keywords', false)).toBe('Keywords');
  });

  it.each([
    [r('Pathname', 'Contains', 'LIBRARY'), 2, '3. Pathname contains `LIBRARY`'],
    [r('Channels', 'Interleaved'), 0, '1. Channels are interleaved'],
    [r('Description', 'IsNot', ''), 9, '10. Description is NOT ``'],
  ])('shows %j as %s', (rule, index, text) => {
    expect(ruleText(rule, index)).toBe(text);
  });
});

describe('the interleaved rule', () => {
  it.each([
    ['right after Channels is largest', [r('Duration', 'Largest'), r('Channels', 'Largest'), r('ScannedDate', 'Smallest')], 2],
    ['before ScannedDate without it', [r('Duration', 'Largest'), r('ScannedDate', 'Smallest')], 1],
    ['at the end with neither', [r('Duration', 'Largest')], 1],
  ])('goes %s', (_, rules, position) => {
    const placed = insertInterleavedRule(rules);
    expect(placed).toHaveLength(rules.length + 1);
    expect(placed[position]).toEqual(r('Channels', 'Interleaved'));
  });

  it('migrates SplitFiles rules without asking, and asks once otherwise', async () => {
    const old = { ...defaultPreferences(), preservation_order: [r('SplitFiles', 'Is', 'Yes'), r('SplitFiles', 'Is', 'No')] };
    const migrated = setup({ preferencesInfo: JSON.stringify(old) });
    const asked: string[] = [];
    const message = async (text: string) => (asked.push(text), 'Add Rule');
    await offerInterleavedRule({ prefs: migrated.prefs, storage: migrated.storage, message });
    expect(migrated.prefs.store.get().preservation_order).toEqual([r('Channels', 'SplitMono'), r('Channels', 'Interleaved')]);
    expect(asked).toEqual([]);
    expect(migrated.data.get(offeredSplitFilesFlag)).toBe('1');

    const noLayouts = { ...defaultPreferences(), preservation_order: [r('Channels', 'Largest'), r('ScannedDate', 'Smallest')] };
    const fresh = setup({ preferencesInfo: JSON.stringify(noLayouts) });
    await offerInterleavedRule({ prefs: fresh.prefs, storage: fresh.storage, message });
    await offerInterleavedRule({ prefs: fresh.prefs, storage: fresh.storage, message });
    expect(asked).toHaveLength(1);
    expect(fresh.prefs.store.get().preservation_order.map((rule) => rule.operator)).toEqual(['Largest', 'Interleaved', 'Smallest']);
  });

  it('sets the flag on No Thanks and leaves the rules alone', async () => {
    const noLayouts = { ...defaultPreferences(), preservation_order: [r('Duration', 'Largest')] };
    const { prefs, storage, data } = setup({ preferencesInfo: JSON.stringify(noLayouts) });
    await offerInterleavedRule({ prefs, storage, message: async () => 'No Thanks' });
    expect(prefs.store.get().preservation_order).toEqual([r('Duration', 'Largest')]);
    expect(data.get(offeredSplitFilesFlag)).toBe('1');
  });
});

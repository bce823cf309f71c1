import { describe, expect, it } from 'vitest';

import { memoryStorage } from './memoryStorage';
import { createPreferences, defaultPreferences } from './preferences';
import { createPresets, olvendPreferences } from './presets';

function setup(initial: Record<string, string> = {}) {
  const storage = memoryStorage(initial);
  const data = storage.data;
  const emitted: [string, unknown][] = [];
  const emit = async (event: string, payload: unknown) => void emitted.push([event, payload]);
  const prefs = createPreferences({ storage, emit, log: () => undefined });
  const applied: unknown[] = [];
  const logged: string[] = [];
  const log = { warn: (m: string) => void logged.push(m), error: (m: string) => void logged.push(m) };
  const presets = createPresets({ storage, prefs, emit, applyColors: (c) => void applied.push(c), log });
  return { data, emitted, prefs, presets, applied, logged };
}

const names = (presets: { store: { get(): { name: string }[] } }) => presets.store.get().map((p) => p.name);
const presetEvents = (emitted: [string, unknown][]) => emitted.filter(([event]) => event === 'preset-change');

describe('the preset list', () => {
  it('starts with Default and OLVEND', () => {
    const { presets, data } = setup();
    expect(names(presets)).toEqual(['Default', 'OLVEND']);
    expect(JSON.parse(data.get('presets')!)).toHaveLength(2);
  });

  it('replaces a stored Default with the current defaults and puts it first', () => {
    const stale = { ...defaultPreferences(), batch_size: 5 };
    const stored = [{ name: 'Mine', pref: defaultPreferences() }, { name: 'Default', pref: stale }];
    const { presets } = setup({ presets: JSON.stringify(stored) });
    expect(names(presets)).toEqual(['Default', 'Mine']);
    expect(presets.store.get()[0].pref).toEqual(defaultPreferences());
  });

  it('OLVEND differs from the defaults where it should', () => {
    const olvend = olvendPreferences();
    expect(olvend.match_criteria).toEqual(['Filename']);
    expect(olvend.preservation_order).toHaveLength(27);
    expect(olvend.tags).toHaveLength(55);
    expect(olvend.algorithms.filter((a) => a.enabled).map((a) => a.id)).toEqual(['basic', 'filename', 'audiosuite', 'filetags']);
  });
});

describe('saving, renaming over and deleting', () => {
  it('saves under the trimmed name, replaces a preset of that name and deletes it', async () => {
    const { presets, prefs, emitted } = setup();
    await prefs.setBatchSize(200);
    expect(await presets.savePreset('  Field Kit  ')).toBe('Field Kit');
    expect(names(presets)).toEqual(['Default', 'OLVEND', 'Field Kit']);

    await prefs.setBatchSize(300);
    await presets.savePreset('Field Kit');
    expect(names(presets)).toEqual(['Default', 'OLVEND', 'Field Kit']);
    expect(presets.store.get()[2].pref.batch_size).toBe(300);
    expect(presetEvents(emitted).map(([, payload]) => (payload as { preset: { name: string } }).preset.name)).toEqual([
      'Field Kit',
      'Field Kit',
    ]);

    presets.deletePreset('Field Kit');
    expect(names(presets)).toEqual(['Default', 'OLVEND']);
    expect(presetEvents(emitted)).toHaveLength(2);
  });

  it.each([['   '], ['Default'], [' Default ']])('saving %j does nothing', async (name) => {
    const { presets, emitted } = setup();
    expect(await presets.savePreset(name)).toBeUndefined();
    expect(names(presets)).toEqual(['Default', 'OLVEND']);
    expect(presetEvents(emitted)).toEqual([]);
  });

  it('refuses to delete Default', () => {
    const { presets, logged } = setup();
    presets.deletePreset('Default');
    expect(names(presets)).toEqual(['Default', 'OLVEND']);
    expect(logged).toContain('Cannot delete the Default preset.');
  });
});

describe('loading and applying', () => {
  it('loading OLVEND puts its record in force and announces what is now in force', async () => {
    const { presets, prefs, emitted } = setup();
    await presets.loadPreset('OLVEND');
    expect(prefs.store.get().match_criteria).toEqual(['Filename']);
    expect(prefs.store.get().colors.primaryBg).toBe('#000000');
    const [, payload] = presetEvents(emitted)[0] as [string, { preset: { name: string; pref: unknown } }];
    expect(payload.preset).toEqual({ name: 'OLVEND', pref: prefs.store.get() });
  });

  it('the other window applies an announced preset, colours included', async () => {
    const sender = setup();
    await sender.presets.loadPreset('OLVEND');
    const [, payload] = presetEvents(sender.emitted)[0];

    const receiver = setup();
    await receiver.presets.applyPreset(payload);
    expect(receiver.prefs.store.get().match_criteria).toEqual(['Filename']);
    expect(receiver.applied).toEqual([olvendPreferences().colors]);

    await receiver.presets.applyPreset({});
    expect(receiver.applied).toHaveLength(1);
  });

  it('a missing name changes nothing', async () => {
    const { presets, prefs, emitted } = setup();
    await presets.loadPreset('Nope');
    expect(prefs.store.get()).toEqual(defaultPreferences());
    expect(emitted).toEqual([]);
  });
});

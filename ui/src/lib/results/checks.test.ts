import { describe, expect, it } from 'vitest';

import { codesChecked, optOutCode, setChecked, SharedCodeLists } from './checks';

// A checked row is one processing removes or changes: only its first job's own opt-out code keeps it.
describe('the checked-row rule', () => {
  it.each([
    [[], 'Keep', true],
    [['Keep'], 'Keep', false],
    [['Duplicate', 'Keep'], 'Keep', false],
    [['DualMono'], 'NoConvert', true],
    [['DualMono', 'Keep'], 'NoConvert', true],
    [['DualMono', 'NoConvert'], 'NoConvert', false],
    [['TrimSilence', 'Keep'], 'NoTrim', true],
    [['TrimSilence', 'NoTrim'], 'NoTrim', false],
    [['Downsample', 'NoDownsample'], 'NoDownsample', false],
    [['Downsample', 'NoTrim'], 'NoDownsample', true],
    // The first job in this order decides, whatever order the codes stand in.
    [['TrimSilence', 'DualMono', 'NoTrim'], 'NoConvert', true],
    [['Downsample', 'TrimSilence', 'NoTrim'], 'NoTrim', false],
  ])('%j: opted out by %s, checked %s', (codes, code, checked) => {
    expect(optOutCode(codes)).toBe(code);
    expect(codesChecked(codes)).toBe(checked);
  });

  it('checks and unchecks by the opt-out code alone, and leaves a row already so as it is', () => {
    const row = { algorithm: ['DualMono', 'Keep'], id: 7 };
    const unchecked = setChecked(row, false);
    expect(unchecked).toEqual({ algorithm: ['DualMono', 'Keep', 'NoConvert'], id: 7 });
    expect(row.algorithm).toEqual(['DualMono', 'Keep']);
    expect(setChecked(unchecked, false)).toBe(unchecked);
    const checked = setChecked(unchecked, true);
    expect(checked.algorithm).toEqual(['DualMono', 'Keep']);
    expect(setChecked(checked, true)).toBe(checked);
  });
});

describe('shared code lists', () => {
  it('gives one list per distinct codes, whatever array holds them', () => {
    const lists = new SharedCodeLists();
    const first = lists.of(['Duplicate']);
    expect(lists.of(['Duplicate'])).toBe(first);
    expect(lists.of(['Duplicate', 'Keep'])).not.toBe(first);
    expect(lists.of([])).not.toBe(first);
    expect(first.codes).toEqual(['Duplicate']);
    expect(first.checked).toBe(true);
    expect(lists.of(['Duplicate', 'Keep']).checked).toBe(false);
  });

  it('flips to the list of the other state and back', () => {
    const lists = new SharedCodeLists();
    const trim = lists.of(['TrimSilence']);
    const flipped = trim.flipped();
    expect(flipped).toEqual(['TrimSilence', 'NoTrim']);
    expect(trim.flipped()).toBe(flipped);
    const other = lists.of(flipped);
    expect(other.checked).toBe(false);
    expect(other.flipped()).toEqual(['TrimSilence']);
  });
});

import { describe, expect, it } from 'vitest';

import { defaultPreferences } from '../preferences';
import { isChecked, setChecked } from './checks';
import type { ResultRow } from './types';
import { KeeperIndex, buildWhyContext, reasonTexts, whyText } from './why';
import { makeRow } from './fixtures';

const row = (id: number, filename: string, algorithm: string[], extra: Partial<ResultRow> = {}): ResultRow =>
  makeRow({ id, path: '/lib/sfx', filename, algorithm, samplerate: '96000', ...extra });

const ctx = { ...buildWhyContext(defaultPreferences(), null, ''), autoselects: ['take', 'alt'] };

describe('isChecked and setChecked', () => {
  it.each([
    [['Keep'], false],
    [['Basic'], true],
    [['DualMono', 'Keep'], true],
    [['DualMono', 'Keep', 'NoConvert'], false],
    [['DualMono', 'TrimSilence', 'Keep', 'NoTrim'], true], // DualMono decides first
    [['TrimSilence', 'Keep', 'NoTrim'], false],
    [['TrimSilence', 'Downsample', 'Keep', 'NoDownsample'], true],
    [['Downsample', 'Keep', 'NoDownsample'], false],
    [['Downsample', 'Keep'], true],
  ])('%j checked: %s', (codes, checked) => {
    expect(isChecked({ algorithm: codes })).toBe(checked);
  });

  it('unchecking adds the opt-out code of the first job and checking takes it away', () => {
    expect(setChecked({ algorithm: ['Basic'] }, false).algorithm).toEqual(['Basic', 'Keep']);
    expect(setChecked({ algorithm: ['Keep'] }, true).algorithm).toEqual([]);
    expect(setChecked({ algorithm: ['DualMono', 'Keep'] }, false).algorithm).toEqual(['DualMono', 'Keep', 'NoConvert']);
    const same = { algorithm: ['Basic'] };
    expect(setChecked(same, true)).toBe(same);
  });
});

describe('whyText', () => {
  const keeperA = row(1, 'A.wav', ['Keep'], { why: 'Kept: longest file' });
  const keeperEntry = { keeperId: 1, keeperName: 'A.wav' };
  const other = { keeperId: 9, keeperName: 'K.wav' };

  it.each<[string, ResultRow, typeof keeperEntry | undefined, string]>([
    ['trim keeper', row(2, 't.wav', ['Keep', 'TrimSilence'], { trim: [0, 75.4, 0] }), undefined, 'Trim 1 min 15 s from the tail'],
    ['trim head and gaps', row(2, 't.wav', ['Keep', 'TrimSilence'], { trim: [2.34, 0, 0.5] }), undefined, 'Trim 2.3 s from the head · 0.5 s of gaps'],
    ['trim left alone', row(2, 't.wav', ['Keep', 'TrimSilence', 'NoTrim'], { trim: [1, 0, 0] }), undefined, 'Silence to trim · left as it is'],
    ['trim just under two minutes', row(2, 't.wav', ['Keep', 'TrimSilence'], { trim: [119.7, 0, 0] }), undefined, 'Trim 2 min 0 s from the head'],
    ['downsample quiet top', row(3, 'd.wav', ['Keep', 'Downsample'], { downsample: [48000, 12] }), undefined, 'Nothing above 16 kHz · 96k → 48k'],
    ['downsample loud top', row(3, 'd.wav', ['Keep', 'Downsample'], { downsample: [96000, 40], samplerate: 192000 }), undefined, 'Sound up to 40 kHz · 192k → 96k'],
    ['downsample left alone', row(3, 'd.wav', ['Keep', 'Downsample', 'NoDownsample'], { downsample: [44100, 10] }), undefined, 'Nothing above 16 kHz · 96k → 44.1k · left as it is'],
    ['dual mono', row(4, 'm.wav', ['DualMono', 'Keep']), undefined, 'Dual mono: one channel adds nothing · convert to mono'],
    ['dual mono left alone', row(4, 'm.wav', ['DualMono', 'Keep', 'NoConvert']), undefined, 'Dual mono · left as it is'],
    ['kept offline', row(5, 'o.wav', ['Keep', 'OfflineCopy']), other, 'Drive not connected: connect it and search again'],
    ['keeper with why', keeperA, keeperEntry, 'Kept: longest file'],
    ['keeper of a clip group', row(1, 'A.wav', ['Keep', 'Subset']), keeperEntry, 'Full-length file'],
    ['keeper without why', row(1, 'A.wav', ['Keep']), keeperEntry, 'First in group'],
    ['another kept row', row(6, 'B.wav', ['Basic', 'Keep']), keeperEntry, 'Also kept'],
    ['kept alone', row(7, 'C.wav', ['Keep']), undefined, ''],
    // Its copies removed by processing: alone, it still names the group's reason.
    ['kept, its copies gone', row(7, 'C.wav', ['Basic', 'Keep'], { why: 'Kept: longest file' }), undefined, 'Kept: its copies were removed'],
    ['keeper checked by the user', row(1, 'A.wav', []), keeperEntry, 'Marked by you'],
    ['offline copy with why', row(8, 'B.wav', ['Basic', 'OfflineCopy'], { why: 'Shorter path' }), keeperEntry, 'Shorter path · drive not connected'],
    ['offline copy without why', row(8, 'B.wav', ['OfflineCopy']), keeperEntry, 'Duplicate of A.wav (drive not connected)'],
    ['duplicate', row(2, 'B.wav', ['Basic']), keeperEntry, 'Duplicate of A.wav (same Filename, Channels, Duration)'],
    ['duplicate with why drops group reasons', row(2, 'B.wav', ['Basic', 'DualMono'], { why: 'Lost on path' }), keeperEntry, 'Lost on path · Dual mono: one channel adds nothing'],
    ['offline file ignores why', row(2, 'B.wav', ['OfflineFile'], { why: 'x' }), undefined, "On a drive that isn't connected"],
    ['no phrases', row(2, 'B.wav', ['Offline']), undefined, 'Marked by you'],
    ['silent without peak', row(9, 's.wav', ['Silent']), undefined, 'Silent (no signal)'],
    ['quieter than', row(9, 's.wav', ['Silent'], { peak_db: -72.34 }), undefined, 'Quieter than -60 dB (peak -72.3 dB)'],
    ['name tag in the name, then the path', row(10, 'Door alt 2.wav', ['FileTags']), undefined, 'Name contains “alt”'],
    ['audiosuite tag', row(11, 'Door-GAIN_01.wav', ['Tags']), other, 'AudioSuite copy of K.wav (-GAIN_)'],
    ['similar audio', row(12, 'x.wav', ['SimilarAudio']), undefined, 'Similar audio (≥80%)'],
    ['compare', row(13, 'x.wav', ['Compare', 'Duration']), undefined, 'Found in the other database · Shorter than 0.5 s'],
  ])('%s', (_, subject, keeper, expected) => {
    expect(whyText(subject, keeper, ctx)).toBe(expected);
  });

  it('follows a row through unchecking and checking in a group', () => {
    const a = row(1, 'A.wav', ['Keep'], { why: 'Kept: longest file' });
    let b = row(2, 'B.wav', ['Basic']);
    const index = new KeeperIndex([[a, b]]);
    const keeper = index.of(b);
    expect(isChecked(a)).toBe(false);
    expect(isChecked(b)).toBe(true);
    b = setChecked(b, false);
    expect(whyText(b, keeper, ctx)).toBe('Also kept');
    expect(isChecked(b)).toBe(false);
    const checkedA = setChecked(a, true);
    expect(whyText(checkedA, index.of(a), ctx)).toBe('Marked by you');
  });

  it('keeps the group reasons out when asked', () => {
    const subject = row(2, 'B.wav', ['Basic', 'Waveforms', 'Duration']);
    expect(reasonTexts(subject, undefined, ctx, true)).toEqual(['Shorter than 0.5 s']);
  });

  it('indexes groups of two or more by their first Keep row, else their first row, by row id of any range', () => {
    const rows = [row(1, 'a', ['Basic']), row(2, 'b', ['Keep']), row(3, 'c', ['Basic']), row(4, 'd', ['Basic']), row(5, 'e', ['Keep'])];
    const index = new KeeperIndex([rows.slice(0, 2), rows.slice(2, 4), rows.slice(4)]);
    expect(index.of(rows[0])).toEqual({ keeperId: 2, keeperName: 'b' });
    expect(index.of(rows[3])?.keeperId).toBe(3);
    expect(index.of(rows[4])).toBeUndefined();
    expect(new KeeperIndex([[rows[0]]]).of(rows[0])).toBeUndefined();
    expect(JSON.stringify(rows[1])).not.toContain('keeper');
    const far = [row(-3, 'neg', ['Basic']), row(2 ** 40, 'big', ['Keep']), row(0.5, 'half', ['Basic'])];
    const farIndex = new KeeperIndex([far]);
    expect(far.map((r) => farIndex.of(r)?.keeperName)).toEqual(['big', 'big', 'big']);
  });
});

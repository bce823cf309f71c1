import { describe, expect, it } from 'vitest';

import { middleCut, peakCell, reasonIcons, similarityCell, trimCell } from './cells';
import type { ResultRow } from './types';
import { makeRow } from './fixtures';

const row = (extra: Partial<ResultRow>): ResultRow => makeRow(extra);

describe('computed cells', () => {
  it.each([
    [[0, 75.4], '1:15'],
    [[4, 0.25, 0], '4.3 s'],
    [[59.96, 0, 0], '1:00'],
  ])('trim %j shows %s', (trim, text) => {
    expect(trimCell(row({ trim }))).toBe(text);
  });

  it('shows the peak of silent rows only, and −∞ without one', () => {
    expect(peakCell(row({ algorithm: ['Silent'] }))).toBe('−∞');
    expect(peakCell(row({ algorithm: ['Silent'], peak_db: -71.26 }))).toBe('-71.3 dB');
    expect(peakCell(row({ peak_db: -71 }))).toBe('');
  });

  it('marks likeness through another copy with a tilde', () => {
    expect(similarityCell({ percent: 91, direct: false }, false)).toEqual({
      text: '~91%',
      title: "91% alike to the kept file (through another copy: these two weren't compared directly)",
    });
    expect(similarityCell(undefined, true).text).toBe('Keep');
  });

  it('gives a keeper only the Keep icon and unknown codes their own name', () => {
    expect(reasonIcons(row({ algorithm: ['Keep', 'Basic'] }), true)).toEqual([{ code: 'Keep', title: 'Keep' }]);
    expect(reasonIcons(row({ algorithm: ['Basic', 'Keep', 'Weird'] }), false).map((i) => i.title)).toEqual(['Duplicate Match', 'Weird']);
  });
});

describe('cut names', () => {
  it('keep the extension and the last characters in the tail', () => {
    const table: [string, string, string][] = [
      ['WHSHSwsh_Pass Airy Close 01.wav', 'WHSHSwsh_Pass Airy Cl', 'ose 01.wav'],
      ['WHSHSwsh_Pass Airy Close 01.flac', 'WHSHSwsh_Pass Airy Cl', 'ose 01.flac'],
      ['Door Slam Heavy Oak', 'Door Slam Hea', 'vy Oak'],
      ['Take.final.mix.aiff', 'Take.fin', 'al.mix.aiff'],
      ['Short.wav', 'Short.wav', ''],
      ['.hidden', '.hidden', ''],
    ];
    for (const [name, head, tail] of table) {
      expect(middleCut(name), name).toEqual({ head, tail });
      expect(head + tail).toBe(name);
    }
  });
});

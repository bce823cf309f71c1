import { describe, expect, it } from 'vitest';

import { defaultPreferences } from './preferences';
import type { ResultRow } from './results/types';
import {
  clickSeconds,
  columnExtent,
  createCounter,
  errorText,
  formatLength,
  infoLine,
  rulerLabel,
  rulerStep,
  trimLine,
  waveformLoad,
  type WaveformAnswer,
} from './waveform';

function row(algorithm: string[]): ResultRow {
  return {
    id: 1,
    path: '/SFX/Rain',
    filename: 'take 1.wav',
    algorithm,
    channels: 2,
    bitdepth: 24,
    samplerate: 96000,
    duration: '0:10.000',
    description: '',
  };
}

const answer = (changes: Partial<WaveformAnswer> = {}): WaveformAnswer => ({
  seconds: 65.25,
  sample_rate: 44100,
  channels: 2,
  lanes: [
    { min: [0], max: [0] },
    { min: [0], max: [0] },
  ],
  read_ms: 1234,
  trim: null,
  ...changes,
});

describe('load', () => {
  it('gives TrimSilence rows the Trim settings and keys a load by path and trim request', () => {
    const prefs = defaultPreferences();
    const plain = waveformLoad(row(['Keep']), prefs);
    expect(plain).toEqual({ path: '/SFX/Rain/take 1.wav', trim: null, key: '/SFX/Rain/take 1.wav|null' });
    const trimmed = waveformLoad(row(['Keep', 'TrimSilence']), prefs);
    expect(trimmed.trim).toEqual({ threshold_db: expect.any(Number), pad: expect.any(Number), gaps: expect.any(Boolean) });
    expect(trimmed.key).toBe(`/SFX/Rain/take 1.wav|${JSON.stringify(trimmed.trim)}`);
    const padded = { ...prefs, algorithms: prefs.algorithms.map((a) => (a.id === 'trim' ? { ...a, trim_pad: 1.25 } : a)) };
    expect(waveformLoad(row(['Keep', 'TrimSilence']), padded).trim?.pad).toBe(1.25);
    expect(waveformLoad(row(['Keep']), padded).key).toBe(plain.key);
  });

  it('counts requests so that only the latest answer counts', () => {
    const counter = createCounter();
    const first = counter.next();
    const second = counter.next();
    expect(counter.isLatest(first)).toBe(false);
    expect(counter.isLatest(second)).toBe(true);
    counter.invalidate();
    expect(counter.isLatest(second)).toBe(false);
  });

  it('maps the errors of get_waveform', () => {
    expect(errorText('cancelled')).toBeNull();
    expect(errorText('offline')).toBe('File not found. Its drive may be offline.');
    expect(errorText('damaged audio: x')).toBe("Couldn't read this file: damaged audio: x");
  });
});

describe('ruler', () => {
  it.each([
    [30, 900, 5],
    [1, 900, 0.1],
    [0, 900, 0.1],
    [0.05, 900, 0.01],
    [7200, 900, 900],
    [1e6, 100, 3600],
  ])('a %s s file %s px wide gets a step of %s s', (duration, width, step) => {
    expect(rulerStep(duration, width)).toBe(step);
  });

  it.each([
    [5, 5, '5s'],
    [0.25, 0.05, '0.25s'],
    [1.5, 0.5, '1.5s'],
    [65, 5, '1:05'],
    [65.5, 0.5, '1:05.5'],
    [125.25, 0.05, '2:05.25'],
  ])('labels %s s with step %s as %s', (t, step, label) => {
    expect(rulerLabel(t, step)).toBe(label);
  });
});

describe('information line', () => {
  it('reads length, channels, rate and read time', () => {
    expect(formatLength(65.25)).toBe('1:05.250');
    expect(formatLength(3.5)).toBe('0:03.500');
    expect(infoLine(answer(), 'en-US')).toEqual({ text: '1:05.250 · Stereo · 44.1 kHz', title: 'Read in 1,234 ms' });
    expect(infoLine(answer({ channels: 1, read_ms: 0 }), 'en-US')).toEqual({
      text: '1:05.250 · Mono · 44.1 kHz',
      title: 'Already in memory',
    });
    expect(infoLine(answer({ channels: 6, lanes: [{ min: [], max: [] }] }), 'en-US').text).toBe('1:05.250 · 6 ch (combined) · 44.1 kHz');
  });

  it('says what Trim would do', () => {
    expect(trimLine(answer())).toBeNull();
    expect(trimLine(answer({ trim: { cuts: [], seconds_after: 65.25, supported: false } }))?.text).toBe(
      "Trim can't process this file type (WAV, AIFF and FLAC only)",
    );
    expect(trimLine(answer({ trim: { cuts: [], seconds_after: 65.25, supported: true } }))?.text).toBe(
      'Nothing to trim when checked sample by sample',
    );
    const two = trimLine(answer({ trim: { cuts: [[0, 1], [60, 65.25]], seconds_after: 59, supported: true } }));
    expect(two).toEqual({
      text: 'Trim: 1:05.250 → 0:59.000 (−6.3 s)',
      title: 'Shaded: what processing will cut (2 cuts), found sample by sample with your current Trim settings',
    });
    expect(trimLine(answer({ trim: { cuts: [[0, 1]], seconds_after: 64.25, supported: true } }))?.title).toContain('(1 cut)');
  });
});

describe('drawing', () => {
  it('reduces the buckets under each pixel column', () => {
    const lane = { min: [-10, -20, -5, -1], max: [10, 20, 5, 1] };
    expect(columnExtent(lane, 0, 2)).toEqual({ low: -20, high: 20 });
    expect(columnExtent(lane, 1, 2)).toEqual({ low: -5, high: 5 });
    // More columns than buckets: every column shows at least its bucket.
    expect(columnExtent(lane, 7, 8)).toEqual({ low: -1, high: 1 });
    expect(columnExtent({ min: [], max: [] }, 0, 10)).toBeNull();
  });

  it('puts a click at its fraction of the length', () => {
    expect(clickSeconds(360, 900, 30)).toBeCloseTo(12);
    expect(clickSeconds(-5, 900, 30)).toBe(0);
    expect(clickSeconds(1000, 900, 30)).toBe(30);
  });
});

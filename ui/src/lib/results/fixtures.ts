// A result row for the tests: a 24-bit stereo 48 kHz file with the given fields on top.
import type { ResultRow } from './types';

export function makeRow(fields: Partial<ResultRow> = {}): ResultRow {
  return {
    id: 1,
    path: '/lib',
    filename: 'x.wav',
    algorithm: ['Basic'],
    channels: '2',
    bitdepth: '24',
    samplerate: '48000',
    duration: '0:01.000',
    description: '',
    ...fields,
  };
}

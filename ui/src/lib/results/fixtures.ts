// Test fixtures: a result row (a 24-bit stereo 48 kHz file with the given fields on top), and a
// large selection that fails the test when anything walks it whole.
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

// The ids from 0 up to `count` (not included) as a selection that answers `has` and `size` but
// throws when it is walked: a click or a lasso move that copied it would fail.
export function unwalkableSelection(count: number): ReadonlySet<number> {
  const walked = (): never => {
    throw new Error('the whole selection was walked');
  };
  return { size: count, has: (id) => Number.isInteger(id) && id >= 0 && id < count, keys: walked, values: walked, entries: walked, forEach: walked, [Symbol.iterator]: walked };
}

import { describe, expect, it } from 'vitest';

import {
  booleanArgument,
  choiceArgument,
  expected,
  numberArgument,
  recidsArgument,
  required,
  textArgument,
  textsArgument,
  textsByKeyArgument,
} from './assistantArguments';
import type { Payload } from './assistantResults';

type Reader = (payload: Payload, key: string) => unknown;

describe("the assistant's arguments", () => {
  const readers: [string, Reader, unknown[], unknown[]][] = [
    ['boolean', booleanArgument, [true, false], ['yes', 0, 1, 'true']],
    ['number', numberArgument, [0, -2.5, 1e6], ['3', Number.NaN, Number.POSITIVE_INFINITY, true]],
    ['text', textArgument, ['', 'Door'], [5, ['Door'], { text: 'Door' }]],
    ['texts', textsArgument, [[], ['a', 'b']], ['a', ['a', 1], [null]]],
    ['record ids', recidsArgument, [[], [0, 17, 2 ** 40]], [[-1], [1.5], ['3'], [2 ** 60], 3]],
    ['texts by key', textsByKeyArgument, [{}, { Notes: 'x' }], [['x'], { Notes: 1 }, 'x']],
  ];

  it.each(readers)('%s: takes what fits, refuses the rest with its name and value', (_, read, fits, refused) => {
    for (const value of fits) expect(read({ key: value }, 'key')).toEqual(value);
    for (const value of refused) expect(() => read({ key: value }, 'key')).toThrow(/^key: use .+, not /);
  });

  it.each(readers)('%s: an absent or null key changes nothing', (_, read) => {
    expect(read({}, 'key')).toBeUndefined();
    expect(read({ key: null }, 'key')).toBeUndefined();
    // Only the payload's own keys count, never what every object inherits.
    expect(read({}, 'toString')).toBeUndefined();
    expect(read({}, '__proto__')).toBeUndefined();
  });

  it('words its errors for the assistant', () => {
    expect(() => booleanArgument({ common_suffixes: 'yes' }, 'common_suffixes')).toThrow(
      'common_suffixes: use true or false, not "yes"',
    );
    expect(() => choiceArgument({ mode: 'fast' }, 'mode', ['exact', 'similar'])).toThrow(
      'mode: use one of "exact", "similar", not "fast"',
    );
    expect(choiceArgument({ mode: 'similar' }, 'mode', ['exact', 'similar'])).toBe('similar');
    expect(() => required(undefined, 'checked', expected.boolean)).toThrow('Give checked: true or false');
    expect(required(false, 'checked', expected.boolean)).toBe(false);
  });
});

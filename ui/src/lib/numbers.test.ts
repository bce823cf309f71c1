import { describe, expect, it } from 'vitest';

import { groupingNumberFormat } from './numbers';

describe('counts', () => {
  it.each([
    ['en-US', 2020, '2,020'],
    ['en-US-POSIX', 2020, '2,020'],
    ['de-DE', 1234567, '1.234.567'],
  ])('carry thousands separators under %s', (locale, count, written) => {
    expect(groupingNumberFormat(locale).format(count)).toBe(written);
  });
});

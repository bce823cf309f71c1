import { describe, expect, it } from 'vitest';

import { macFromNames } from './shell';

describe('platform', () => {
  it('tells macOS from the shell name, else from the browser', () => {
    expect(macFromNames('macos', '')).toBe(true);
    expect(macFromNames('linux', 'Macintosh')).toBe(false);
    expect(macFromNames(null, 'Mozilla/5.0 (Macintosh; Intel Mac OS X)')).toBe(true);
  });
});

import { describe, expect, it } from 'vitest';

import { joinPath, typedPath } from './paths';

describe('paths', () => {
  it.each([
    ['  /media/sfx/  ', '/media/sfx'],
    ['~/Library', '/home/me/Library'],
    ['~', '/home/me'],
    ['/', '/'],
    ['//media//sfx', '/media/sfx'],
    ['relative/x', 'relative/x'],
  ])('reads the typed location %j as %j', (text, path) => {
    expect(typedPath(text, '/home/me')).toBe(path);
  });

  it('joins with one slash', () => {
    expect(joinPath('/', 'a')).toBe('/a');
    expect(joinPath('/x', 'a')).toBe('/x/a');
    expect(joinPath('', 'a')).toBe('a');
  });
});

import { describe, expect, it } from 'vitest';

import { chordFromKeyPress, displayParts, matchesKeyPress, mouseChord, parseAccelerator, printAccelerator, type KeyPress } from './accelerators';

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  ...mods,
});

describe('accelerator texts', () => {
  it.each([
    ['CmdOrCtrl+O', 'CmdOrCtrl+O'],
    ['Shift+CmdOrCtrl+R', 'CmdOrCtrl+Shift+R'],
    ['alt+shift+ctrl+k', 'CmdOrCtrl+Shift+Alt+K'],
    ['CmdOrCtrl+,', 'CmdOrCtrl+,'],
    ['CmdOrCtrl++', 'CmdOrCtrl++'],
    ['Escape', 'Esc'],
    ['CmdOrCtrl+Backspace', 'CmdOrCtrl+Backspace'],
    ['f1', 'F1'],
    ['Alt+Click', 'Alt+Click'],
    ['Shift+CmdOrCtrl+Click', 'CmdOrCtrl+Shift+Click'],
    ['Drag', 'Drag'],
  ])('%s prints as %s and reads back to the same accelerator', (text, canonical) => {
    const parsed = parseAccelerator(text);
    expect(printAccelerator(parsed!)).toBe(canonical);
    expect(parseAccelerator(canonical)).toEqual(parsed);
  });

  it('reads the empty text as no shortcut and rejects texts that are not accelerators', () => {
    expect(parseAccelerator('')).toBeNull();
    expect(printAccelerator(null)).toBe('');
    for (const bad of ['Ctrl+', 'Shift', 'Ctrl+Ctrl+A', 'Hyper+A', 'Ctrl++A']) expect(parseAccelerator(bad)).toBeUndefined();
  });
});

describe('key presses', () => {
  it.each([
    [press('k', { ctrlKey: true, shiftKey: true }), 'CmdOrCtrl+Shift+K'],
    [press('Shift', { shiftKey: true }), 'Shift'],
    [press(' '), 'Space'],
    [press('Escape'), 'Esc'],
    [press('ArrowLeft', { altKey: true }), 'Alt+Left'],
    [press('s', { metaKey: true }), 'CmdOrCtrl+S'],
    [press('F5'), 'F5'],
  ])('a press makes the chord %#', (event, chord) => {
    expect(chordFromKeyPress(event)).toBe(chord);
  });

  it('writes the held modifiers before a mouse gesture', () => {
    expect(mouseChord({ ctrl: false, shift: false, alt: false }, 'Click')).toBe('Click');
    expect(mouseChord({ ctrl: true, shift: true, alt: false }, 'Click')).toBe('CmdOrCtrl+Shift+Click');
    expect(mouseChord({ ctrl: false, shift: false, alt: true }, 'Drag')).toBe('Alt+Drag');
  });

  it('matches a press against an accelerator with exactly its modifiers', () => {
    const ctrlO = parseAccelerator('CmdOrCtrl+O');
    expect(matchesKeyPress(ctrlO, press('o', { ctrlKey: true }))).toBe(true);
    expect(matchesKeyPress(ctrlO, press('o', { metaKey: true }))).toBe(true);
    expect(matchesKeyPress(ctrlO, press('o', { ctrlKey: true, shiftKey: true }))).toBe(false);
    expect(matchesKeyPress(ctrlO, press('o'))).toBe(false);
    expect(matchesKeyPress(parseAccelerator('C'), press('c'))).toBe(true);
    expect(matchesKeyPress(parseAccelerator('Esc'), press('Escape'))).toBe(true);
    // Shift+digit gives a punctuation key; the physical key still matches.
    expect(matchesKeyPress(parseAccelerator('CmdOrCtrl+Shift+1'), { ...press('!', { ctrlKey: true, shiftKey: true }), code: 'Digit1' })).toBe(true);
    expect(matchesKeyPress(parseAccelerator('Click'), press('c'))).toBe(false);
  });
});

describe('display on Linux', () => {
  it.each([
    ['CmdOrCtrl+Shift+O', ['Ctrl', 'Shift', 'O']],
    ['Shift+CmdOrCtrl+R', ['Ctrl', 'Shift', 'R']],
    ['Alt+Click', ['Alt', 'Click']],
    ['CmdOrCtrl++', ['Ctrl', '+']],
    ['', []],
  ])('%s shows as boxes %j', (text, parts) => {
    expect(displayParts(text)).toEqual(parts);
  });
});

// Accelerator texts ("CmdOrCtrl+Shift+O", "Alt+Click"): parsing in any modifier order, printing in
// the canonical order, the chord a key press makes, matching key presses and the Linux display
// (CmdOrCtrl reads "Ctrl").

export interface KeyAccelerator {
  kind: 'key';
  ctrl: boolean;
  shift: boolean;
  alt: boolean;
  key: string;
}

export interface MouseAccelerator {
  kind: 'mouse';
  ctrl: boolean;
  shift: boolean;
  alt: boolean;
  gesture: 'Click' | 'Drag';
}

export type Accelerator = KeyAccelerator | MouseAccelerator;

// The fields of a keyboard event the accelerators read.
export interface KeyPress {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

const modifierNames: Record<string, 'ctrl' | 'shift' | 'alt'> = {
  cmdorctrl: 'ctrl',
  commandorcontrol: 'ctrl',
  ctrl: 'ctrl',
  control: 'ctrl',
  cmd: 'ctrl',
  command: 'ctrl',
  shift: 'shift',
  alt: 'alt',
  option: 'alt',
};

const keyNames: Record<string, string> = {
  ' ': 'Space',
  escape: 'Esc',
  esc: 'Esc',
  arrowup: 'Up',
  arrowdown: 'Down',
  arrowleft: 'Left',
  arrowright: 'Right',
  up: 'Up',
  down: 'Down',
  left: 'Left',
  right: 'Right',
  space: 'Space',
  backspace: 'Backspace',
  delete: 'Delete',
  enter: 'Enter',
  return: 'Enter',
  tab: 'Tab',
  home: 'Home',
  end: 'End',
  pageup: 'PageUp',
  pagedown: 'PageDown',
  insert: 'Insert',
};

// The accelerator name of a key as keyboard events or texts give it: single characters in upper
// case, the spelled-out names shortened ("Escape" -> "Esc", "ArrowUp" -> "Up").
export function keyName(key: string): string {
  if (key.length === 1) return key === ' ' ? 'Space' : key.toUpperCase();
  const known = keyNames[key.toLowerCase()];
  if (known) return known;
  if (/^f\d{1,2}$/i.test(key)) return key.toUpperCase();
  return key;
}

const isModifierKey = (key: string) => key === 'Meta' || key === 'Control' || key === 'Shift' || key === 'Alt';

// The parts between the "+" signs; a "+" after the last separator is the plus key itself
// ("CmdOrCtrl++"). Undefined for a dangling separator ("Ctrl+").
function splitParts(text: string): string[] | undefined {
  if (!text.endsWith('+')) return text.split('+');
  const head = text.slice(0, -1);
  if (head === '') return ['+'];
  return head.endsWith('+') ? [...head.slice(0, -1).split('+'), '+'] : undefined;
}

// Null for the empty text (no shortcut); undefined when the text is not an accelerator.
export function parseAccelerator(text: string): Accelerator | null | undefined {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const parts = splitParts(trimmed);
  if (!parts) return undefined;
  const flags = { ctrl: false, shift: false, alt: false };
  const last = parts.pop()!;
  for (const part of parts) {
    const modifier = modifierNames[part.trim().toLowerCase()];
    if (!modifier || flags[modifier]) return undefined;
    flags[modifier] = true;
  }
  const final = last.trim();
  if (final === '') return undefined;
  if (final === 'Click' || final === 'Drag') return { kind: 'mouse', ...flags, gesture: final };
  if (modifierNames[final.toLowerCase()]) return undefined;
  return { kind: 'key', ...flags, key: keyName(final) };
}

export function printAccelerator(accelerator: Accelerator | null): string {
  if (!accelerator) return '';
  const parts: string[] = [];
  if (accelerator.ctrl) parts.push('CmdOrCtrl');
  if (accelerator.shift) parts.push('Shift');
  if (accelerator.alt) parts.push('Alt');
  parts.push(accelerator.kind === 'key' ? accelerator.key : accelerator.gesture);
  return parts.join('+');
}

// The chord a key press makes while a shortcut is being edited: "CmdOrCtrl" for Cmd or Ctrl,
// "Shift", "Alt", then the key unless it is itself a modifier.
export function chordFromKeyPress(press: KeyPress): string {
  const parts: string[] = [];
  if (press.ctrlKey || press.metaKey) parts.push('CmdOrCtrl');
  if (press.shiftKey) parts.push('Shift');
  if (press.altKey) parts.push('Alt');
  if (!isModifierKey(press.key)) parts.push(keyName(press.key));
  return parts.join('+');
}

// The key a physical key position gives without Shift ("Digit1" -> "1", "KeyA" -> "A"), so that
// Shift+digit shortcuts match on any layout.
function keyOfCode(code: string | undefined): string | undefined {
  if (!code) return undefined;
  const match = /^(?:Key([A-Z])|Digit(\d)|Numpad(\d))$/.exec(code);
  return match ? (match[1] ?? match[2] ?? match[3]) : undefined;
}

export function matchesKeyPress(accelerator: Accelerator | null | undefined, press: KeyPress): boolean {
  if (!accelerator || accelerator.kind !== 'key') return false;
  if (accelerator.ctrl !== (press.ctrlKey || press.metaKey)) return false;
  if (accelerator.shift !== press.shiftKey || accelerator.alt !== press.altKey) return false;
  if (isModifierKey(press.key)) return false;
  return keyName(press.key) === accelerator.key || keyOfCode(press.code) === accelerator.key;
}

// The accelerator as the Linux desktop writes it, one part per box: "CmdOrCtrl" reads "Ctrl".
export function displayParts(text: string): string[] {
  if (text.trim() === '') return [];
  const parsed = parseAccelerator(text);
  const canonical = parsed ? printAccelerator(parsed) : text;
  return (splitParts(canonical) ?? [canonical]).map((part) => (part === 'CmdOrCtrl' ? 'Ctrl' : part));
}

export function displayAccelerator(text: string): string {
  return displayParts(text).join('+');
}

// The chord of a mouse shortcut being edited: the held modifiers, then the gesture.
export function mouseChord(held: { ctrl: boolean; shift: boolean; alt: boolean }, gesture: 'Click' | 'Drag'): string {
  return printAccelerator({ kind: 'mouse', ...held, gesture });
}

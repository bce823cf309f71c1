// The table's pointer gestures on rows: a press becomes a click (short and still), a lasso
// (moved more than 5 pixels) that selects or unselects every row from the pressed one to the
// one under the pointer, or nothing (held still for long). Rows that leave the lasso's range
// get back the state they had before it.
import { editSelection, gestureMatches, type HotkeyLookup, type ModifierState } from './selection';

export const dragDistance = 5;
export const clickTime = 300;

export interface Press {
  index: number;
  x: number;
  y: number;
  time: number;
  // The selection at the press (a selection is replaced, never changed in place).
  before: ReadonlySet<number>;
  unselect: boolean;
  lasso: boolean;
  range: [number, number] | null;
}

export function beginPress(index: number, x: number, y: number, time: number, event: ModifierState, selection: ReadonlySet<number>, hotkeyFor: HotkeyLookup): Press {
  const unselect = gestureMatches(hotkeyFor('lassoUnselect'), event, null) || gestureMatches(hotkeyFor('unselectRange'), event);
  return { index, x, y, time, before: selection, unselect, lasso: false, range: null };
}

const moved = (press: Press, x: number, y: number) => Math.hypot(x - press.x, y - press.y);

// True when this movement starts the lasso.
export function startsLasso(press: Press, x: number, y: number, event: ModifierState, hotkeyFor: HotkeyLookup): boolean {
  if (press.lasso || moved(press, x, y) <= dragDistance) return false;
  press.lasso = true;
  if (gestureMatches(hotkeyFor('lassoUnselect'), event, true)) press.unselect = true;
  return true;
}

// The selection with the lasso stretched to row `index` (-1: the pointer is over no row, the
// range stays). `idAt` gives the id of a shown row. The selection is edited by the rows of the
// range and the rows leaving it, never copied whole.
export function lassoTo(press: Press, index: number, selection: ReadonlySet<number>, idAt: (i: number) => number): ReadonlySet<number> {
  const wanted = !press.unselect;
  const changes: [number, boolean][] = [[idAt(press.index), wanted]];
  if (index < 0) return editSelection(selection, changes);
  const range: [number, number] | null =
    index > press.index ? [press.index + 1, index] : index < press.index ? [index, press.index - 1] : null;
  if (press.range) {
    const [lo, hi] = press.range;
    for (let i = lo; i <= hi; i++) {
      if (range && i >= range[0] && i <= range[1]) continue;
      const id = idAt(i);
      changes.push([id, press.before.has(id)]);
    }
  }
  if (range) for (let i = range[0]; i <= range[1]; i++) changes.push([idAt(i), wanted]);
  press.range = range;
  return editSelection(selection, changes);
}

export function isClick(press: Press, x: number, y: number, time: number): boolean {
  return !press.lasso && time - press.time < clickTime && moved(press, x, y) < dragDistance;
}

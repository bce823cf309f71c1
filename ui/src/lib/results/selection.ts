// Selection rules, separate from the checks: the click step with its modifier gestures (select
// all, range select and unselect, one row or a flip), shared by the results table and the
// Preferences window's lists, the gesture test over the shortcut accelerators, and the edited
// selection that a click or a lasso move makes without copying the selection it changes.
import { ReadonlySetOfKeys } from './readonlySet';

export interface ModifierState {
  altKey: boolean;
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

export interface GestureModifiers {
  alt: boolean;
  shift: boolean;
  cmdOrCtrl: boolean;
}

export function shortcutModifiers(accelerator: string): GestureModifiers {
  return {
    alt: accelerator.includes('Alt+'),
    shift: accelerator.includes('Shift+'),
    cmdOrCtrl: accelerator.includes('CmdOrCtrl+'),
  };
}

export type HotkeyLookup = (id: string) => string;

// Whether the event matches the gesture's accelerator. `lasso` is true during a lasso, false
// outside one and null before one has started (the action part is then not compared).
export function gestureMatches(accelerator: string, event: ModifierState, lasso: boolean | null = false): boolean {
  if (!accelerator) return false;
  const wanted = shortcutModifiers(accelerator);
  if (wanted.alt !== event.altKey || wanted.shift !== event.shiftKey) return false;
  if (wanted.cmdOrCtrl !== (event.ctrlKey || event.metaKey)) return false;
  if (lasso === null) return true;
  return accelerator.includes('Drag') === lasso;
}

// A selection made from another by putting some values in or out. It holds only the values whose
// state differs from its base, and its base is never an edited selection itself, so a read costs
// two lookups however many edits came before.
class EditedSelection<T> extends ReadonlySetOfKeys<T> {
  readonly size: number;

  constructor(
    readonly base: ReadonlySet<T>,
    readonly differences: ReadonlyMap<T, boolean>,
  ) {
    super();
    let size = base.size;
    for (const selected of differences.values()) size += selected ? 1 : -1;
    this.size = size;
  }

  has(value: T): boolean {
    return this.differences.get(value) ?? this.base.has(value);
  }

  *keys(): SetIterator<T> {
    for (const value of this.base) if (!this.differences.has(value)) yield value;
    for (const [value, selected] of this.differences) if (selected) yield value;
  }
}

// `selection` with each value of `changes` put in (true) or out (false), in turn; `selection`
// itself is left as it is. The cost is that of the changes and the earlier edits' differences,
// not of the selection: once the differences outnumber the values selected, the result is a plain
// set again.
export function editSelection<T>(selection: ReadonlySet<T>, changes: Iterable<readonly [T, boolean]>): ReadonlySet<T> {
  const edited = selection instanceof EditedSelection;
  const base: ReadonlySet<T> = edited ? selection.base : selection;
  const differences = new Map<T, boolean>(edited ? selection.differences : []);
  for (const [value, selected] of changes) {
    if (base.has(value) === selected) differences.delete(value);
    else differences.set(value, selected);
  }
  if (differences.size === 0) return base;
  const next = new EditedSelection(base, differences);
  return differences.size > next.size ? new Set(next) : next;
}

// What a click reads of the shown list: its length and the value at a place (an array will do).
export interface ShownList<T> {
  readonly length: number;
  at(index: number): T | undefined;
}

export interface SelectionOptions {
  clickSelectsOne: boolean;
  hotkeyFor: HotkeyLookup;
}

// One click on the list's value at `index`: the new selection and anchor (-1: none). Indices
// beyond the list are ignored. Only select all makes a selection of the whole list; the other
// steps edit the selection (editSelection) or start a new one.
export function listSelectionStep<T>(
  selected: ReadonlySet<T>,
  list: ShownList<T>,
  index: number,
  anchor: number,
  event: ModifierState,
  options: SelectionOptions,
): { selected: ReadonlySet<T>; anchor: number } {
  if (index < 0 || index >= list.length) return { selected, anchor };
  const valueAt = (i: number) => list.at(i) as T;
  if (gestureMatches(options.hotkeyFor('toggleSelectAll'), event)) {
    if (selected.size > 0) return { selected: new Set(), anchor };
    const all = new Set<T>();
    for (let i = 0; i < list.length; i++) all.add(valueAt(i));
    return { selected: all, anchor };
  }
  const unselect = gestureMatches(options.hotkeyFor('unselectRange'), event);
  const select = !unselect && gestureMatches(options.hotkeyFor('selectRange'), event);
  if ((unselect || select) && anchor >= 0) {
    const changes: [T, boolean][] = [];
    const last = Math.min(Math.max(anchor, index), list.length - 1);
    for (let i = Math.min(anchor, index); i <= last; i++) changes.push([valueAt(i), select]);
    return { selected: editSelection(selected, changes), anchor: index };
  }
  const value = valueAt(index);
  if (options.clickSelectsOne && !event.ctrlKey && !event.metaKey) return { selected: new Set([value]), anchor: index };
  return { selected: editSelection(selected, [[value, !selected.has(value)]]), anchor: index };
}

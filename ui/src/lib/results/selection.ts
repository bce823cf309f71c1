// Selection rules, separate from the checks: the click step with its modifier gestures (select
// all, range select and unselect, one row or a flip), shared by the results table and the
// Preferences window's lists, and the gesture test over the shortcut accelerators.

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

export interface SelectionOptions {
  clickSelectsOne: boolean;
  hotkeyFor: HotkeyLookup;
}

// One click on list[index]: the new selection and anchor (-1: none). Indices beyond the list
// are ignored.
export function listSelectionStep<T>(
  selected: ReadonlySet<T>,
  list: ArrayLike<T>,
  index: number,
  anchor: number,
  event: ModifierState,
  options: SelectionOptions,
): { selected: Set<T>; anchor: number } {
  if (index < 0 || index >= list.length) return { selected: new Set(selected), anchor };
  const value = list[index];
  if (gestureMatches(options.hotkeyFor('toggleSelectAll'), event)) {
    if (selected.size > 0) return { selected: new Set(), anchor };
    return { selected: new Set(Array.from(list)), anchor };
  }
  const unselect = gestureMatches(options.hotkeyFor('unselectRange'), event);
  const select = !unselect && gestureMatches(options.hotkeyFor('selectRange'), event);
  if ((unselect || select) && anchor >= 0) {
    const next = new Set(selected);
    const last = Math.min(Math.max(anchor, index), list.length - 1);
    for (let i = Math.min(anchor, index); i <= last; i++) {
      if (unselect) next.delete(list[i]);
      else next.add(list[i]);
    }
    return { selected: next, anchor: index };
  }
  if (options.clickSelectsOne && !event.ctrlKey && !event.metaKey) return { selected: new Set([value]), anchor: index };
  const next = new Set(selected);
  if (next.has(value)) next.delete(value);
  else next.add(value);
  return { selected: next, anchor: index };
}

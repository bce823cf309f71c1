// The keyboard inside the main window's modals (the Search window, the popups, the in-page
// dialogs): a modal takes the focus when it opens, Tab and Shift+Tab stay inside it, Escape
// closes it, and the focus goes back to what opened it. Focus handed back while another modal is
// still open goes into that modal, never to a control behind it.
import { isDialogOpen } from '../lib/dialogs';

const tabbable = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';

export function focusables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(tabbable)].filter(
    (element) => !(element as HTMLButtonElement).disabled && element.tabIndex >= 0 && element.getClientRects().length > 0,
  );
}

// Moves the focus to the next (or, with Shift, the previous) control of the container, wrapping.
export function keepTabInside(container: HTMLElement, event: KeyboardEvent): void {
  const all = focusables(container);
  event.preventDefault();
  if (all.length === 0) {
    container.focus();
    return;
  }
  const at = all.indexOf(document.activeElement as HTMLElement);
  const next = event.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : at < 0 || at === all.length - 1 ? 0 : at + 1;
  all[next].focus();
}

// The modal over all the others: the last open one in the document (`leaving` left out).
export function topModal(leaving?: Element): HTMLElement | null {
  const open = [...document.querySelectorAll<HTMLElement>('[aria-modal="true"]')].filter((element) => element !== leaving);
  return open.length > 0 ? open[open.length - 1] : null;
}

// Gives the focus back to `target` when it is still there and no modal covers it; else to the
// modal on top, so that Return and Escape reach the window the user sees. `leaving` is the modal
// that is closing.
export function giveFocusBack(target: Element | null, leaving?: Element): void {
  const modal = topModal(leaving);
  if (modal && !(target instanceof Node && modal.contains(target))) {
    // A modal that already holds the focus keeps it where it put it (a question on Cancel).
    if (!modal.contains(document.activeElement)) modal.focus();
    return;
  }
  if (target instanceof HTMLElement && target.isConnected && target !== document.body) target.focus();
}

export interface ModalOptions {
  onescape?: () => void;
}

// Svelte action for a modal panel (give it tabindex="-1"): focus, Tab, Escape and the focus's return.
export function modal(node: HTMLElement, options: ModalOptions = {}) {
  let current = options;
  const returnTo = document.activeElement;
  node.focus({ preventScroll: true });

  function onKey(event: KeyboardEvent) {
    if (event.defaultPrevented || isDialogOpen() || topModal() !== node) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      current.onescape?.();
    } else if (event.key === 'Tab' && !event.ctrlKey && !event.altKey && !event.metaKey) {
      keepTabInside(node, event);
    }
  }
  window.addEventListener('keydown', onKey);

  return {
    update(next: ModalOptions) {
      current = next;
    },
    destroy() {
      window.removeEventListener('keydown', onKey);
      queueMicrotask(() => giveFocusBack(returnTo, node));
    },
  };
}

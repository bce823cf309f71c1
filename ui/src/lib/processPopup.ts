// Whether the Process Records popup shows, and its opener: the footer's Process Records button,
// the menu entry (openProcessPopup), the "~" key and the assistant's open_process_window request.
// While a source opens the popup is closed and stays closed: its rows belong to the source before.
import { provideMenu } from '../menu/mainMenu';
import { writable } from './store';

export const processPopupOpen = writable(false);
export const sourceChanging = writable(false);

sourceChanging.subscribe((changing) => {
  if (changing) processPopupOpen.set(false);
});

// False, opening nothing, while a source opens.
export function openProcessPopup(): boolean {
  if (sourceChanging.get()) return false;
  processPopupOpen.set(true);
  return true;
}

export function closeProcessPopup(): void {
  processPopupOpen.set(false);
}

provideMenu({ actions: { openProcessPopup } });

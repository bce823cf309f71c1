// Whether the Process Records popup shows, and its opener: the footer's Process Records button,
// the menu entry (openProcessPopup), the "~" key and the assistant's open_process_window request.
import { provideMenu } from '../menu/mainMenu';
import { writable } from './store';

export const processPopupOpen = writable(false);

export function openProcessPopup(): void {
  processPopupOpen.set(true);
}

export function closeProcessPopup(): void {
  processPopupOpen.set(false);
}

provideMenu({ actions: { openProcessPopup } });

// Opening the Preferences window (label "preferences", route "/preferences", 1050 x 800) from the
// main window: a second WebKitGTK window in window mode, a browser window otherwise. An open
// window is brought forward and told which page to show with "preferences-page".
import { emit, invoke, windowMode } from './shell';

export const preferencesWindowSize = { width: 1050, height: 800 };

export function preferencesRoute(page?: string): string {
  return page ? `/preferences?page=${encodeURIComponent(page)}` : '/preferences';
}

let browserWindow: Window | null = null;

async function showWindow(page?: string): Promise<void> {
  const route = preferencesRoute(page);
  if (windowMode === 'webview') {
    // Presents the window when it exists; creates it at the route otherwise.
    await invoke('window_open', { label: 'preferences', url: route, title: 'Preferences', ...preferencesWindowSize });
    if (page) await emit('preferences-page', { page });
    return;
  }
  if (browserWindow && !browserWindow.closed) {
    browserWindow.focus();
    if (page) await emit('preferences-page', { page });
    return;
  }
  browserWindow = window.open(
    route,
    'preferences',
    `popup=yes,width=${preferencesWindowSize.width},height=${preferencesWindowSize.height}`,
  );
}

export function openPreferencesPage(page: string): Promise<void> {
  return showWindow(page);
}

// Settings…: shows the window (a desktop page cannot hide a window it did not create, so an
// open window is brought forward rather than hidden).
export function togglePreferencesWindow(): Promise<void> {
  return showWindow();
}

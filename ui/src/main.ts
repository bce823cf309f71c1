// Page entry: storage restored from the back end's copy, console forwarded to the log, then the
// window for the route ("/" main, "/preferences").
import { mount } from 'svelte';

import { installPageLogging } from './lib/pageLog';
import { restoreMirroredStorage, sendLog } from './lib/shell';

restoreMirroredStorage(localStorage);
installPageLogging(console, sendLog, () => location.pathname, window);

const target = document.getElementById('app')!;
if (location.pathname.startsWith('/preferences')) {
  const { default: Preferences } = await import('./Preferences.svelte');
  mount(Preferences, { target });
} else {
  const { default: App } = await import('./App.svelte');
  mount(App, { target });
}

// F5 reloads the window, as the recovery advice says; WebKitGTK has no key of its own for it. A
// shortcut the user bound to F5 (which prevents the default) wins.
window.addEventListener('keydown', (event) => {
  if (event.key !== 'F5' || event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
  setTimeout(() => {
    if (!event.defaultPrevented) location.reload();
  });
});

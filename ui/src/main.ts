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

// This window's shortcut list over the mirrored local storage, announced to every window.
import { createHotkeys } from './hotkeys';
import { emit, mirroredStorage } from './shell';

export const hotkeys = createHotkeys({ storage: mirroredStorage, events: window, emit });

// This window's settings: the preferences store over the mirrored local storage, announcing
// changes to every window.
import { createPreferences } from './preferences';
import { emit, mirroredStorage } from './shell';
import { applyFontSize } from './startup';

const setStyle = (variable: string, value: string) => document.documentElement.style.setProperty(variable, value);

export const settings = createPreferences({
  storage: mirroredStorage,
  events: window,
  emit,
  applyFontSize: (size) => {
    applyFontSize(size, setStyle);
    void emit('font-size-updated', { fontSize: size });
  },
});

export { setStyle };

// This window's settings: the preferences store over the mirrored local storage, announcing
// changes to every window, and the presets and Keep Order built on it.
import { createKeepOrder } from './keepOrder';
import { createPreferences } from './preferences';
import { createPresets } from './presets';
import { emit, mirroredStorage } from './shell';
import { applyColors, applyFontSize } from './colors';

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

export const presets = createPresets({
  storage: mirroredStorage,
  events: window,
  prefs: settings,
  emit,
  applyColors: (colors) => applyColors(colors, setStyle),
});

export const keepOrder = createKeepOrder(settings);

export { setStyle };

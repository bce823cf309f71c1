// This window's colour setters and scheme list over its settings, and what the Preferences window
// does with the colours when it loads: derived colours watched, stored colours and size applied,
// the other window's colour events followed.
import { applyColors, applyDocumentTextColor, applyFontSize, createColorSetters, watchDocumentColors } from './colors';
import { builtInColors, createColorSchemes } from './colorSchemes';
import { setStyle, settings } from './settings';
import { emit, listen, mirroredStorage } from './shell';

const colorStore = {
  getColors: () => settings.store.get().colors,
  storeColors: settings.setColors,
  setStyle,
  emit,
};

export const colorSetters = createColorSetters({
  ...colorStore,
  applyTextColor: (color) => applyDocumentTextColor(document, color),
  defaults: builtInColors('default'),
});

export const colorSchemes = createColorSchemes({ ...colorStore, storage: mirroredStorage, events: window });

// The Preferences window's appearance for as long as it is open; returns the stop function.
export async function followAppearance(): Promise<() => void> {
  const stops = [watchDocumentColors(document)];
  const prefs = settings.store.get();
  applyColors(prefs.colors ?? {}, setStyle);
  if (prefs.fontSize) applyFontSize(prefs.fontSize, setStyle);
  try {
    stops.push(
      await listen('font-size-updated', ({ payload }) => {
        const size = (payload as { fontSize?: unknown } | null)?.fontSize;
        if (typeof size === 'number') applyFontSize(size, setStyle);
      }),
      await listen('color-updated', ({ payload }) => {
        const { cssVariable, newColor } = (payload ?? {}) as { cssVariable?: string; newColor?: string };
        if (cssVariable && newColor) setStyle(cssVariable, newColor);
      }),
      await listen('color-scheme-loaded', ({ payload }) => {
        const colors = (payload as { colors?: Record<string, string> } | null)?.colors;
        if (colors) applyColors(colors, setStyle);
      }),
      ...(await Promise.all(
        ['color-scheme-saved', 'color-scheme-deleted', 'color-schemes-reset'].map((event) =>
          listen(event, ({ payload }) => console.info(`${event}:`, payload)),
        ),
      )),
    );
  } catch (error) {
    console.error('Could not follow the other window\'s colours:', error);
  }
  return () => stops.forEach((stop) => stop());
}

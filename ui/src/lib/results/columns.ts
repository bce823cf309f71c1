// The results table's columns: the stored processing-mode widths (key
// "velmara-column-configs-v2") with their repair rule, the extra likeness/trim/peak column, the
// metadata-mode columns (key "velmara-metadata-columns"), the grid template and row heights.

export interface ColumnConfig {
  name: string;
  header: string;
  minWidth: number;
  width: number;
}

export const columnConfigKey = 'velmara-column-configs-v2';
export const metadataColumnsKey = 'velmara-metadata-columns';

// Every column at its default width, with the play column and the widest extra column, fits a
// 1400-pixel window beside the table's scroll bar; the flexible columns share what is left. The
// widths are for the default text size of 16 pixels; SR holds "192000".
export const defaultColumns: ColumnConfig[] = [
  { name: 'checkbox', header: '✔', minWidth: 36, width: 42 },
  { name: 'filename', header: 'Filename', minWidth: 100, width: 210 },
  { name: 'path', header: 'Path', minWidth: 150, width: 260 },
  { name: 'description', header: 'Description', minWidth: 100, width: 200 },
  { name: 'algorithm', header: 'Why', minWidth: 120, width: 296 },
  { name: 'channels', header: 'CH', minWidth: 34, width: 40 },
  { name: 'bitdepth', header: 'BD', minWidth: 34, width: 40 },
  { name: 'samplerate', header: 'SR', minWidth: 62, width: 72 },
  { name: 'duration', header: 'Duration', minWidth: 70, width: 92 },
  { name: 'audio', header: '', minWidth: 34, width: 40 },
];

export const defaultMetadataColumns: ColumnConfig[] = [
  { name: 'checkbox', header: '✔', minWidth: 36, width: 42 },
  { name: 'filename', header: 'Filename', minWidth: 100, width: 240 },
  { name: 'before', header: 'Before', minWidth: 120, width: 360 },
  { name: 'algorithm', header: 'After', minWidth: 120, width: 360 },
];

export const flexibleColumns: readonly string[] = ['filename', 'path', 'description', 'algorithm'];

// Processing-mode columns whose divider the user can drag.
export const resizableColumns: readonly string[] = ['filename', 'path', 'description', 'algorithm', 'channels', 'bitdepth', 'samplerate'];

const copyDefaults = () => defaultColumns.map((column) => ({ ...column }));

function isColumn(value: unknown): value is ColumnConfig {
  if (!value || typeof value !== 'object') return false;
  const c = value as Record<string, unknown>;
  return (
    typeof c.minWidth === 'number' &&
    Number.isFinite(c.minWidth) &&
    typeof c.width === 'number' &&
    Number.isFinite(c.width) &&
    typeof c.name === 'string' &&
    typeof c.header === 'string'
  );
}

// The stored column list repaired: known columns take the current header and minimum (and the
// default width when the stored one is below that minimum). A damaged, empty or unreadable
// value gives the defaults.
export function loadColumnConfigs(text: string | null, warn: (message: string, error?: unknown) => void = () => undefined): ColumnConfig[] {
  if (text === null || text === '') return copyDefaults();
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch (error) {
    warn(`Could not read ${columnConfigKey}; using the default columns`, error);
    return copyDefaults();
  }
  if (!Array.isArray(stored) || stored.length === 0 || !stored.every(isColumn)) return copyDefaults();
  return stored.map((column: ColumnConfig) => {
    const base = defaultColumns.find((d) => d.name === column.name);
    if (!base) return { name: column.name, header: column.header, minWidth: column.minWidth, width: column.width };
    return {
      name: column.name,
      header: base.header,
      minWidth: base.minWidth,
      width: column.width < base.minWidth ? base.width : column.width,
    };
  });
}

export function loadMetadataColumns(text: string | null): ColumnConfig[] {
  let stored: Record<string, unknown> = {};
  try {
    const parsed = text ? JSON.parse(text) : {};
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) stored = parsed;
  } catch {
    // the defaults
  }
  return defaultMetadataColumns.map((column) => {
    const width = stored[column.name];
    return typeof width === 'number' && Number.isFinite(width) && width >= column.minWidth ? { ...column, width } : { ...column };
  });
}

export type ExtraColumn = 'similarity' | 'trim' | 'peak' | null;

export const extraColumnConfigs: Record<'similarity' | 'trim' | 'peak', ColumnConfig> = {
  similarity: { name: 'similarity', header: '%', minWidth: 68, width: 68 },
  trim: { name: 'trim', header: 'Trim', minWidth: 84, width: 84 },
  peak: { name: 'peak', header: 'Peak', minWidth: 84, width: 84 },
};

export function extraColumnFor(hasSimilarity: boolean, hasTrim: boolean, hasPeak: boolean): ExtraColumn {
  return hasSimilarity ? 'similarity' : hasTrim ? 'trim' : hasPeak ? 'peak' : null;
}

// The processing-mode columns as drawn: the play column only when shown, the extra column after
// the first.
export function processingColumns(configs: ColumnConfig[], showPlayColumn: boolean, extra: ExtraColumn): ColumnConfig[] {
  const shown = configs.filter((column) => showPlayColumn || column.name !== 'audio');
  if (!extra) return shown;
  return [...shown.slice(0, 1), extraColumnConfigs[extra], ...shown.slice(1)];
}

// Pixel widths are for the default text size; `scale` (text size / 16) grows them with the text.
// A flexible column takes its share of the free width by its stored width, down to its minimum,
// so widening one takes the width from the other flexible columns before the table overflows.
export function gridTemplate(columns: ColumnConfig[], allFlexible = false, scale = 1): string {
  const px = (width: number) => `${Math.round(width * scale)}px`;
  return columns
    .map((c) => (allFlexible || flexibleColumns.includes(c.name) ? `minmax(${px(c.minWidth)}, ${c.width}fr)` : px(c.width)))
    .join(' ');
}

// The narrowest the table gets before it scrolls sideways: the fixed widths, the flexible
// columns' minimums and the scroll bar's 12 pixels.
export function totalWidth(columns: ColumnConfig[], allFlexible = false, scale = 1): string {
  const sum = columns.reduce((total, c) => total + Math.round((allFlexible || flexibleColumns.includes(c.name) ? c.minWidth : c.width) * scale), 0);
  return `${sum + 12}px`;
}

// The text size the column widths were made for.
export const columnTextSize = 16;

export function withColumnWidth(configs: ColumnConfig[], index: number, width: number): ColumnConfig[] {
  return configs.map((column, i) => (i === index ? { ...column, width: Math.max(column.minWidth, width) } : column));
}

// Height of a row: the document's text size plus the preferences' size, and 2 pixels on the
// first and on the last row of a group.
export function rowHeight(base: number, first: boolean, last: boolean): number {
  return base + (first ? 2 : 0) + (last ? 2 : 0);
}

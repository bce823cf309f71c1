import { describe, expect, it } from 'vitest';

import { defaultColumns, gridTemplate, loadColumnConfigs, loadMetadataColumns, processingColumns, totalWidth, withColumnWidth, type ColumnConfig } from './columns';

describe('column configuration', () => {
  it.each([
    ['nothing stored', null],
    ['not JSON', '[{"name":'],
    ['not a list', '{"name":"filename"}'],
    ['an empty list', '[]'],
    ['an element without a width', '[{"name":"filename","header":"Filename","minWidth":100}]'],
    ['a text width', '[{"name":"filename","header":"Filename","minWidth":100,"width":"260"}]'],
  ])('falls back to the defaults for %s', (_, text) => {
    expect(loadColumnConfigs(text)).toEqual(defaultColumns);
  });

  it('repairs known columns and keeps others as stored', () => {
    const stored = [
      { name: 'checkbox', header: 'X', minWidth: 1, width: 50 },
      { name: 'filename', header: 'Old', minWidth: 10, width: 20 },
      { name: 'custom', header: 'Mine', minWidth: 5, width: 7 },
    ];
    expect(loadColumnConfigs(JSON.stringify(stored))).toEqual([
      { name: 'checkbox', header: '✔', minWidth: 36, width: 50 },
      { name: 'filename', header: 'Filename', minWidth: 100, width: 210 },
      { name: 'custom', header: 'Mine', minWidth: 5, width: 7 },
    ]);
  });

  it('keeps widths at their minimum and builds the grid with the extra column after the checkbox', () => {
    expect(withColumnWidth(defaultColumns, 1, 10)[1].width).toBe(100);
    const columns = processingColumns(defaultColumns.slice(0, 3).concat(defaultColumns.slice(9)), false, 'trim');
    expect(columns.map((c) => c.name)).toEqual(['checkbox', 'trim', 'filename', 'path']);
    expect(gridTemplate(columns)).toBe('42px 84px minmax(100px, 210fr) minmax(150px, 260fr)');
    expect(totalWidth(columns)).toBe('388px');
    // At text size 20 the widths grow by 20/16.
    expect(gridTemplate(columns, false, 1.25)).toBe('53px 105px minmax(125px, 210fr) minmax(188px, 260fr)');
    expect(gridTemplate(columns, true)).toBe('minmax(36px, 42fr) minmax(84px, 84fr) minmax(100px, 210fr) minmax(150px, 260fr)');
    expect(processingColumns(defaultColumns, true, null).at(-1)?.name).toBe('audio');
  });

  it('fits every default column, the play column and the widest extra column into 1400 pixels beside the scroll bar', () => {
    const widest = (columns: ColumnConfig[]) => columns.reduce((sum, c) => sum + c.width, 12);
    for (const extra of ['similarity', 'trim', 'peak'] as const) expect(widest(processingColumns(defaultColumns, true, extra)) + 12).toBeLessThanOrEqual(1400);
  });

  it('takes metadata widths at or above their minimum', () => {
    expect(loadMetadataColumns('{"filename": 50, "before": 400, "algorithm": "wide"}').map((c) => c.width)).toEqual([42, 240, 400, 360]);
    expect(loadMetadataColumns('not json').map((c) => c.width)).toEqual([42, 240, 360, 360]);
  });
});

import { describe, expect, it } from 'vitest';

import {
  abbreviateHome,
  batchSizeFrom,
  createSavedAudioData,
  formatSize,
  offlineQuestion,
  saveSecondsFrom,
  splitChosenPath,
  transferText,
  type SavedDataDeps,
  type SavedDataInfo,
} from './savedAudioData';

const info = (change: Partial<SavedDataInfo> = {}): SavedDataInfo => ({
  path: '/home/ada/.local/share/Velmara/velmara.sqlite',
  folder: '/home/ada/.local/share/Velmara',
  default_folder: '/home/ada/.local/share/Velmara',
  is_default: true,
  problem: null,
  network: false,
  bytes: 2_000_000,
  ...change,
});

// A back end answering from a table of handlers; every call is recorded.
function setup(handlers: Record<string, (args: Record<string, unknown>) => unknown>, answers: string[] = [], picked: (string | null)[] = []) {
  const calls: [string, Record<string, unknown>][] = [];
  const messages: { text: string; title: string; kind: string; buttons?: string[] }[] = [];
  const progress: ((event: { payload: unknown }) => void)[] = [];
  const stored: [string, number][] = [];
  let clock = 0;
  const deps: SavedDataDeps = {
    invoke: async <T,>(name: string, args: Record<string, unknown> = {}) => {
      calls.push([name, args]);
      const handler = handlers[name];
      if (!handler) throw `unexpected ${name}`;
      return (await handler(args)) as T;
    },
    listen: async (_event, handler) => {
      progress.push(handler);
      return () => progress.splice(progress.indexOf(handler), 1);
    },
    message: async (text, options) => {
      messages.push({ text, ...options });
      return answers.shift() ?? 'OK';
    },
    openFile: async () => picked.shift() ?? null,
    saveFile: async () => picked.shift() ?? null,
    updatePreference: async (field, value) => void stored.push([field, value]),
    home: () => '/home/ada',
    now: () => clock,
    log: () => undefined,
  };
  const model = createSavedAudioData(deps);
  return { model, calls, messages, progress, stored, tick: (ms: number) => (clock += ms) };
}

const names = (calls: [string, unknown][]) => calls.map(([name]) => name);
const base = { velmara_info: () => info(), velmara_counts: () => ({ fingerprints: 1234, dual_mono: 1, unused_bytes: 0 }) };

describe('texts', () => {
  it.each([
    [999, '999 bytes'],
    [1_234_567, '1.2 MB'],
    [45_600_000, '46 MB'],
    [1_200_000_000, '1.2 GB'],
    [3e15, '3000 TB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it('shows export progress in sizes, import progress in percent, with the estimate', () => {
    const progress = { total: 2_500_000_000, done: 1_200_000_000, startedAt: 0 };
    expect(transferText(progress, true, 0)).toBe('1.2 GB of 2.5 GB');
    expect(transferText(progress, false, 10_000)).toBe('48% · about 11 s left');
    expect(transferText({ ...progress, done: 250_000_000 }, false, 10_000)).toBe('10% · about 2 min left');
    expect(transferText({ ...progress, done: 0 }, true, 10_000)).toBe('0 bytes of 2.5 GB');
    expect(transferText(null, false, 0)).toBe('0%');
  });

  it('splits a chosen path at either separator and abbreviates the home folder', () => {
    expect(splitChosenPath('C:\\Lib\\velmara.sqlite')).toEqual({ name: 'velmara.sqlite', folder: 'C:\\Lib' });
    expect(splitChosenPath('/media/lib/backup.sqlite')).toEqual({ name: 'backup.sqlite', folder: '/media/lib' });
    expect(abbreviateHome('/home/ada/Velmara/velmara.sqlite', '/home/ada')).toBe('~/Velmara/velmara.sqlite');
    expect(abbreviateHome('/home/adam/velmara.sqlite', '/home/ada')).toBe('/home/adam/velmara.sqlite');
  });

  it.each([
    ['5', 10, '2', 5],
    ['x', 1000, '', 30],
    ['250', 250, '90', 90],
  ])('typing %j files and %j seconds stores %d and %d', (files, batch, seconds, save) => {
    expect(batchSizeFrom(files)).toBe(batch);
    expect(saveSecondsFrom(seconds)).toBe(save);
  });

  it('lists the unconnected drives with the total in the singular or plural', () => {
    const text = offlineQuestion([
      { root: '/media/ada/A', name: 'A', count: 1200 },
      { root: '/media/ada/B', name: 'B', count: 3 },
    ]);
    expect(text.split('\n').slice(0, 4)).toEqual(["1,203 files are on drives that aren't connected:", '', '  • A: 1,200', '  • B: 3']);
    expect(offlineQuestion([{ root: '/r', name: 'R', count: 1 }])).toMatch(/^1 file is on/);
  });
});

describe('the page model', () => {
  it('drops a late counts reply from before an import', async () => {
    const replies: ((value: unknown) => void)[] = [];
    const env = setup(
      {
        velmara_info: () => info(),
        velmara_counts: () => new Promise((resolve) => replies.push(resolve)),
        velmara_import: () => ({ files: 3, seconds: 1 }),
      },
      [],
      ['/tmp/b/velmara.sqlite'],
    );
    const opened = env.model.open();
    await new Promise((r) => setTimeout(r, 0));
    const imported = env.model.importData();
    await new Promise((r) => setTimeout(r, 0));
    replies[1]({ fingerprints: 2, dual_mono: 0, unused_bytes: 0 });
    replies[0]({ fingerprints: 1, dual_mono: 0, unused_bytes: 0 });
    await Promise.all([opened, imported]);
    expect(env.model.state.get().counts?.fingerprints).toBe(2);
  });

  it('exports under the busy label with progress, then reports the size the reply names', async () => {
    let seen: unknown[] = [];
    const env = setup(
      {
        ...base,
        velmara_export: () => {
          env.progress[0]({ payload: { total: 2_500_000_000, done: 0 } });
          env.tick(5000);
          env.progress[0]({ payload: { total: 2_500_000_000, done: 1_200_000_000 } });
          seen = [env.model.state.get().busy, env.model.state.get().progress];
          return 2_500_000_000;
        },
      },
      [],
      ['/media/ada/Lib/velmara.sqlite'],
    );
    await env.model.open();
    await env.model.exportData();
    expect(seen).toEqual(['Exporting…', { total: 2_500_000_000, done: 1_200_000_000, startedAt: 0 }]);
    expect(env.model.state.get()).toMatchObject({ busy: '', progress: null });
    expect(env.messages.map((m) => m.text)).toEqual(['Saved audio data exported to /media/ada/Lib/velmara.sqlite (2.5 GB).']);
    expect(names(env.calls).slice(-2)).toEqual(['velmara_export', 'velmara_counts']);
  });

  it('shows a failed import in an error dialog, and a cancelled one not at all', async () => {
    const failures = ['An import or export is already running.', 'Cancelled'];
    const env = setup(
      { ...base, velmara_import: () => Promise.reject(failures.shift()) },
      [],
      ['/tmp/a/velmara.sqlite', '/tmp/b/velmara.sqlite'],
    );
    await env.model.open();
    await env.model.importData();
    await env.model.importData();
    expect(env.messages).toEqual([{ text: 'An import or export is already running.', title: 'Saved Audio Data', kind: 'error' }]);
    expect(env.model.state.get().busy).toBe('');
  });

  it('reports an import with the files merged and the time taken', async () => {
    const env = setup({ ...base, velmara_import: () => ({ files: 1, seconds: 75.4 }) }, [], ['/tmp/b/velmara.sqlite']);
    await env.model.open();
    await env.model.importData();
    expect(env.messages.map((m) => m.text)).toEqual(['Imported saved audio data for 1 file in 1 min 15 s.']);
    expect(names(env.calls).slice(-3)).toEqual(['velmara_import', 'velmara_info', 'velmara_counts']);
  });

  it('Keep Them still compacts and reports only the files already forgotten', async () => {
    const env = setup(
      {
        ...base,
        velmara_forget_missing: () => ({
          removed: 4,
          offline: [
            { root: '/media/ada/A', name: 'A', count: 2 },
            { root: '/media/ada/B', name: 'B', count: 5 },
          ],
        }),
        velmara_finish_forget: (args) => [(args.roots as string[]).length * 100, info({ bytes: 1_500_000 })],
      },
      ['Keep Them'],
    );
    await env.model.open();
    await env.model.forgetMissing();
    expect(env.calls.find(([name]) => name === 'velmara_finish_forget')?.[1]).toEqual({ roots: [] });
    expect(env.messages[0]).toMatchObject({ title: 'Files on Unconnected Drives', buttons: ['Remove', 'Keep Them'] });
    expect(env.messages[1].text).toBe('Forgot saved audio data for 4 files. Saved audio data now takes 1.5 MB.');
  });

  it('choosing: a renamed file is refused, the file in use ends silently, an older one is updated on request', async () => {
    const env = setup(
      {
        ...base,
        velmara_check_folder: (args) => ({ same: args.folder === '/home/ada/.local/share/Velmara', network: false }),
        velmara_check_file: () => null,
        velmara_pending_updates: () => 2,
        velmara_move: (args) => info({ path: `${args.folder}/velmara.sqlite`, folder: String(args.folder), is_default: false }),
      },
      ['OK', 'Update and Use'],
      ['/media/ada/Lib/backup.sqlite', '/home/ada/.local/share/Velmara/velmara.sqlite', '/media/ada/Lib/velmara.sqlite'],
    );
    await env.model.open();
    await env.model.choose();
    expect(env.messages[0]).toMatchObject({ title: "That isn't saved audio data", kind: 'warning' });
    expect(env.messages[0].text).toContain('this file is named backup.sqlite');

    await env.model.choose();
    expect(env.messages).toHaveLength(1);
    expect(names(env.calls).slice(-1)).toEqual(['velmara_check_folder']);

    await env.model.choose();
    expect(env.messages[1].title).toBe('This saved audio data is from an older version');
    expect(env.calls.find(([name]) => name === 'velmara_move')?.[1]).toEqual({ folder: '/media/ada/Lib', useExisting: true });
    expect(env.model.state.get().info?.folder).toBe('/media/ada/Lib');
  });

  it('does nothing while the info has a problem', async () => {
    const env = setup({ ...base, velmara_info: () => info({ problem: 'The drive is not connected' }) }, [], ['/tmp/x.sqlite']);
    await env.model.open();
    await env.model.exportData();
    await env.model.forgetMissing();
    await env.model.trashAndReset();
    expect(names(env.calls)).toEqual(['velmara_info', 'velmara_counts']);
  });

  it('stores the Save every fields with their lower bounds', async () => {
    const env = setup(base);
    await env.model.setBatchSize('5');
    await env.model.setSaveSeconds('abc');
    expect(env.stored).toEqual([
      ['batch_size', 10],
      ['save_seconds', 30],
    ]);
  });
});

import { describe, expect, it, vi } from 'vitest';

import { exportLogs, type LogActionDeps } from './logActions';

function deps(overrides: Partial<LogActionDeps> = {}) {
  const calls: [string, unknown][] = [];
  const base: LogActionDeps = {
    invoke: async <T,>(name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      return undefined as T;
    },
    saveFileDialog: vi.fn(async () => '/home/ann/Desktop/logs.zip'),
    message: vi.fn(async () => 'OK'),
    desktopFolder: async () => '/home/ann/Desktop',
    log: { info: () => undefined, error: () => undefined },
    today: () => new Date('2026-03-04T23:30:00Z'),
    ...overrides,
  };
  return { calls, deps: base };
}

describe('exporting the logs', () => {
  it('proposes a dated archive on the desktop, writes it and shows it in the file manager', async () => {
    const { calls, deps: d } = deps();
    await exportLogs(d);
    expect(d.saveFileDialog).toHaveBeenCalledWith({
      title: 'Export Logs',
      filters: [{ name: 'Zip Archive', extensions: ['zip'] }],
      defaultPath: '/home/ann/Desktop/Velmara Logs 2026-03-04.zip',
    });
    expect(calls).toEqual([
      ['export_logs', { dest: '/home/ann/Desktop/logs.zip' }],
      ['reveal_files', { paths: ['/home/ann/Desktop/logs.zip'] }],
    ]);
  });

  it('does nothing when the dialog is cancelled and shows a failure', async () => {
    const cancelled = deps({ saveFileDialog: async () => null });
    await exportLogs(cancelled.deps);
    expect(cancelled.calls).toEqual([]);

    const failing = deps({ invoke: async () => Promise.reject('disk full') });
    await exportLogs(failing.deps);
    expect(failing.deps.message).toHaveBeenCalledWith('Could not export logs:\ndisk full', { title: 'Export Logs', kind: 'error' });
  });
});

// The Help menu's log actions: Export Logs… (a ZIP of the log folder, then shown in the file
// manager) and Show Log Folder.
import type { FileDialogOptions } from './dialogs';

export interface LogActionDeps {
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  saveFileDialog: (options: FileDialogOptions) => Promise<string | null>;
  message: (text: string, options: { title: string; kind: 'error' }) => Promise<unknown>;
  desktopFolder: () => Promise<string>;
  log: { info: (...args: unknown[]) => void; error: (...args: unknown[]) => void };
  today?: () => Date;
}

export function logArchiveName(day: Date): string {
  return `Velmara Logs ${day.toISOString().slice(0, 10)}.zip`;
}

export async function exportLogs(deps: LogActionDeps): Promise<void> {
  deps.log.info('Help > Export Logs');
  const desktop = await deps.desktopFolder().catch(() => '');
  const name = logArchiveName((deps.today ?? (() => new Date()))());
  const dest = await deps.saveFileDialog({
    title: 'Export Logs',
    filters: [{ name: 'Zip Archive', extensions: ['zip'] }],
    defaultPath: desktop ? `${desktop.replace(/\/+$/, '')}/${name}` : name,
  });
  if (!dest) return;
  try {
    await deps.invoke('export_logs', { dest });
    await deps.invoke('reveal_files', { paths: [dest] });
  } catch (error) {
    deps.log.error('Could not export logs:', error);
    await deps.message(`Could not export logs:\n${String(error)}`, { title: 'Export Logs', kind: 'error' });
  }
}

export async function showLogFolder(deps: Pick<LogActionDeps, 'invoke' | 'log'>): Promise<void> {
  deps.log.info('Help > Show Log Folder');
  try {
    await deps.invoke('open_log_folder');
  } catch (error) {
    deps.log.error('Could not open the log folder:', error);
  }
}

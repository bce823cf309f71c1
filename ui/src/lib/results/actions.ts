// What the row menu, the File menu and the table do with rows' files: reveal them in the file
// manager, play or stop them from the table, and send them to Soundminer's RAM database, with
// the warnings each failure gets.
import { formatCount } from '../numbers';
import { rowFilePath } from './model';
import type { ResultRow } from './types';

type Kind = 'info' | 'warning' | 'error';

export interface RowActionDeps {
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  message: (text: string, options?: { title?: string; kind?: Kind; buttons?: string[] }) => Promise<string>;
  selectedRows: () => ResultRow[];
  log: (message: string, error?: unknown) => void;
}

export const revealAskAbove = 20;
export const soundminerLimit = 1000;

export function createRowActions(deps: RowActionDeps) {
  let lastPlayed = '';

  async function revealRow(row: ResultRow): Promise<void> {
    const path = rowFilePath(row);
    try {
      await deps.invoke('reveal_files', { paths: [path] });
    } catch {
      await deps.message(`Couldn't find this file. Its drive may not be connected, or it was moved or deleted.\n\n${path}`, {
        title: 'File Not Found',
        kind: 'warning',
      });
    }
  }

  async function revealSelected(): Promise<void> {
    const paths = deps.selectedRows().map(rowFilePath);
    if (paths.length === 0) return;
    if (paths.length > revealAskAbove) {
      const answer = await deps.message(`Reveal ${formatCount(paths.length)} files in the file manager? This can open many file manager windows.`, {
        title: 'Reveal Selected Files',
        kind: 'warning',
        buttons: ['Reveal', 'Cancel'],
      });
      if (answer !== 'Reveal') return;
    }
    try {
      await deps.invoke('reveal_files', { paths });
    } catch (error) {
      const text = String(error);
      const missing = text.split('File does not exist: ').length - 1;
      const body =
        missing > 0
          ? `Couldn't find ${formatCount(missing)} of the ${formatCount(paths.length)} selected files. Their drive may not be connected, or they were moved or deleted.`
          : `Some files couldn't be revealed.\n\n${text}`;
      await deps.message(body, { title: 'Files Not Found', kind: 'warning' });
    }
  }

  async function sendToSoundminer(paths: string[], clearFirst: boolean): Promise<void> {
    if (paths.length === 0) return;
    if (paths.length > soundminerLimit) {
      await deps.message(
        `That's ${formatCount(paths.length)} files. Soundminer's RAM database is for looking at a few at a time: select up to ${formatCount(soundminerLimit)} and try again.`,
        { title: 'Too Many Files', kind: 'warning' },
      );
      return;
    }
    try {
      const reply = await deps.invoke<{ failed?: number }>('soundminer_add_to_ram', { paths, clearFirst });
      const failed = reply?.failed ?? 0;
      if (failed > 0)
        await deps.message(
          `Soundminer couldn't add ${formatCount(failed)} of the ${formatCount(paths.length)} files. Their drive may not be connected, or they were moved or deleted.`,
          { title: 'Some Files Not Added', kind: 'warning' },
        );
    } catch (error) {
      const text = String(error);
      if (text === 'not_running') {
        await deps.message('Please start Soundminer v7 or above and try again.', { title: 'Soundminer Not Running', kind: 'warning' });
      } else if (text === 'link_in_use' || text === 'link_in_use_other') {
        // Connect leaves Claude's Soundminer entry as it is, so it is no fix for either.
        await deps.message('Soundminer can only talk to one app at a time, and another app is using it. Quit that app and try again.', {
          title: 'Soundminer Is In Use',
          kind: 'warning',
        });
      } else {
        await deps.message(`Couldn't send to Soundminer.\n\n${text}`, { title: 'Soundminer', kind: 'error' });
      }
    }
  }

  // The play cell: stops the row last started from the table, else plays this row.
  async function playOrStop(row: ResultRow): Promise<void> {
    const path = rowFilePath(row);
    try {
      if (lastPlayed === path) {
        lastPlayed = '';
        await deps.invoke('stop_audio');
      } else {
        await deps.invoke('play_audio', { path });
        lastPlayed = path;
      }
    } catch (error) {
      deps.log('Playback failed:', error);
    }
  }

  // Space on the table: stops the waveform row when it is playing, else plays it.
  async function toggleWaveformRow(row: ResultRow): Promise<void> {
    const path = rowFilePath(row);
    let playing = false;
    try {
      const status = await deps.invoke<{ path?: string; playing?: boolean } | null>('playback_position');
      playing = !!status?.playing && status.path === path;
    } catch {
      playing = false;
    }
    try {
      if (playing) {
        await deps.invoke('stop_audio');
        lastPlayed = '';
      } else {
        await deps.invoke('play_audio', { path });
        lastPlayed = path;
      }
    } catch (error) {
      deps.log('Playback failed:', error);
    }
  }

  return {
    revealRow,
    revealSelected,
    sendToSoundminer,
    sendRow: (row: ResultRow) => sendToSoundminer([rowFilePath(row)], false),
    sendSelected: () => sendToSoundminer(deps.selectedRows().map(rowFilePath), false),
    setSelectedInSoundminer: () => sendToSoundminer(deps.selectedRows().map(rowFilePath), true),
    playOrStop,
    toggleWaveformRow,
    lastPlayed: () => lastPlayed,
  };
}

export type RowActions = ReturnType<typeof createRowActions>;


// The 1.x clean-up dialogs: the offer for the open database (after it opened, and for the
// assistant), the offer for every database of Soundminer's folder (File › Remove Velmara 1.x
// Data…), and the removal itself behind the status view. While the removal runs, Cancel asks the
// back end to stop after the current database (`legacyCleanupRunning`).
import { countOf, formatCount } from './numbers';

type Kind = 'info' | 'warning' | 'error';

export interface LegacyDatabase {
  path: string;
  name: string;
  columns: string[];
}

export interface LegacyCleanupDeps {
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  message: (text: string, options?: { title?: string; kind?: Kind; buttons?: string[] }) => Promise<string>;
  status: { setShowStatus(shown: boolean): void; resetProgress(): void };
  // Whether a database (not a folder search) is open, and reading its columns again.
  databaseOpen: () => boolean;
  refreshColumns: () => Promise<void>;
  log?: (message: string, error?: unknown) => void;
}

export const legacyTexts = {
  title: 'Stale Data Found',
  explanation:
    'This database contains data from an earlier version of Velmara that is no longer useful. It is strongly recommended to remove this data to improve performance. Your Soundminer metadata will not be affected.',
  removeAllRecommended: 'Remove from All Databases (Recommended)',
  removeThis: 'Remove from This Database',
  removeAll: 'Remove from All Databases',
  notNow: 'Not Now',
  noneFoundTitle: 'No Stale Data Found',
  noneFound: 'No Velmara 1.x data was found in your Soundminer databases.',
  closeSoundminer: 'Please ensure Soundminer is fully closed before continuing.',
  removedTitle: 'Stale Data Removed',
};

export function othersText(others: number): string {
  return others === 1
    ? '1 other database in the same folder also contains this data.'
    : `${formatCount(others)} other databases in the same folder also contain this data.`;
}

export function foundInText(databases: LegacyDatabase[]): string {
  return [`Found in ${countOf(databases.length, 'database')}:`, ...databases.map((d) => d.name)].join('\n');
}

export function createLegacyCleanup(deps: LegacyCleanupDeps) {
  const log = deps.log ?? ((message: string, error?: unknown) => console.error(message, error));
  let running = false;

  async function removeLegacyData(all: boolean): Promise<void> {
    const pressed = await deps.message(legacyTexts.closeSoundminer, { title: legacyTexts.title, kind: 'warning', buttons: ['Proceed', 'Cancel'] });
    if (pressed !== 'Proceed') return;
    deps.status.resetProgress();
    deps.status.setShowStatus(true);
    running = true;
    try {
      const reply = await deps.invoke<string>('remove_legacy_data', { all });
      deps.status.setShowStatus(false);
      if (deps.databaseOpen()) await deps.refreshColumns().catch((error) => log('Could not read the columns again:', error));
      await deps.message(String(reply), { title: legacyTexts.removedTitle, kind: 'info' });
    } catch (error) {
      deps.status.setShowStatus(false);
      await deps.message(String(error), { title: legacyTexts.title, kind: 'error' });
    } finally {
      running = false;
    }
  }

  // `stillOpen` tells whether the database the offer is for is still the open one: the check is
  // answered for whatever is open when it arrives, and an open started meanwhile is not this one.
  async function offerLegacyCleanup(stillOpen: () => boolean = () => true): Promise<void> {
    let columns: string[];
    try {
      columns = await deps.invoke<string[]>('check_legacy_data');
    } catch (error) {
      log('Could not check for VELMARA 1.x data:', error);
      return;
    }
    if (!Array.isArray(columns) || columns.length === 0) return;
    let others = 0;
    try {
      const found = await deps.invoke<LegacyDatabase[]>('find_legacy_databases');
      others = Array.isArray(found) ? found.length - 1 : 0;
    } catch (error) {
      log('Could not check other databases:', error);
    }
    if (!stillOpen()) return;
    const text = others > 0 ? `${legacyTexts.explanation}\n\n${othersText(others)}` : legacyTexts.explanation;
    const pressed = await deps.message(text, {
      title: legacyTexts.title,
      kind: 'warning',
      buttons: [legacyTexts.removeAllRecommended, legacyTexts.removeThis, legacyTexts.notNow],
    });
    if (pressed === legacyTexts.removeAllRecommended || pressed === 'Yes') await removeLegacyData(true);
    else if (pressed === legacyTexts.removeThis || pressed === 'No') await removeLegacyData(false);
  }

  async function offerLegacyCleanupAll(): Promise<void> {
    let found: LegacyDatabase[];
    try {
      found = await deps.invoke<LegacyDatabase[]>('find_legacy_databases');
    } catch (error) {
      await deps.message(`Could not check the databases: ${String(error)}`, { title: legacyTexts.title, kind: 'error' });
      return;
    }
    if (!Array.isArray(found) || found.length === 0) {
      await deps.message(legacyTexts.noneFound, { title: legacyTexts.noneFoundTitle, kind: 'info' });
      return;
    }
    const pressed = await deps.message(`${legacyTexts.explanation}\n\n${foundInText(found)}`, {
      title: legacyTexts.title,
      kind: 'warning',
      buttons: [legacyTexts.removeAll, legacyTexts.notNow],
    });
    if (pressed === legacyTexts.removeAll) await removeLegacyData(true);
  }

  return { offerLegacyCleanup, offerLegacyCleanupAll, removeLegacyData, legacyCleanupRunning: () => running };
}

export type LegacyCleanupApi = ReturnType<typeof createLegacyCleanup>;

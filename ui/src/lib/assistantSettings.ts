// The assistant's requests that read or change settings the user could change by hand: the
// search settings, the match criteria, Always Safe, the colours and the shortcuts. Each applies
// at once through the settings' own write path and says how to undo it where it can.
import { argumentError, booleanArgument, missingArgument, textArgument, textsArgument, textsByKeyArgument } from './assistantArguments';
import { assistantRowPath, payloadObject, type Payload } from './assistantResults';
import { colorKeys } from './colors';
import { entryId, type HotkeyEntry } from './hotkeys';
import { isUnderSafePath, onSafeList, type Colors, type Preferences, type PreferencesApi } from './preferences';
import type { ResultGroup, ResultRow } from './results/types';

export interface AssistantSettingsDeps {
  prefs: Pick<PreferencesApi, 'store' | 'updatePreference' | 'addSafePaths' | 'removeSafePaths'>;
  results: {
    groups(): readonly ResultGroup[];
    setCheckedWhere(test: (row: ResultRow) => boolean, checked: boolean): number;
  };
  colors: {
    schemeNames(): string[];
    // The saved name, or undefined when the name is refused.
    saveColorScheme(name: string, colors: Colors): Promise<string | undefined>;
    // Stores the colours, applies them and tells the other window.
    setColors(colors: Colors): Promise<void>;
  };
  hotkeys: {
    list(): HotkeyEntry[];
    setHotkey(id: string, accelerator: string): Promise<void>;
  };
}

export const beforeAiTheme = 'Before AI Theme';

export const settingsTexts = {
  searchAgain: 'Search again to use them.',
  themeUndo: `The previous colours are saved as the scheme "${beforeAiTheme}" in Preferences › Colors.`,
  themeUnchanged: 'These are the colours already in use: nothing changed.',
  shortcutsUndo: 'Reset All in Preferences › Hotkeys restores the defaults.',
  unknownAction: 'Unknown action: list_shortcuts names them',
};

// "/…", "D:\…" or "D:/…", or "\\server\…".
function isFullPath(path: string): boolean {
  return /^(\/|[A-Za-z]:[\\/]|\\\\)/.test(path);
}

// A full path in its plain form: "." and empty parts dropped, ".." taking away the part before
// it (never the root), no separator at the end. A Windows form keeps its own separator.
export function normalFullPath(path: string): string {
  const root = /^(\\\\|[A-Za-z]:[\\/]|\/)/.exec(path)![0];
  const separator = root === '/' || root.endsWith('/') ? '/' : '\\';
  const parts: string[] = [];
  for (const part of path.slice(root.length).split(/[\\/]+/)) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  return root.replace(/[\\/]$/, separator) + parts.join(separator);
}

// The full path of a row as Always Safe entries are written: "\" for a Windows-style folder.
function safeRowPath(row: ResultRow): string {
  const folder = String(row.path ?? '');
  if (folder.includes('\\') && !folder.includes('/')) return folder.endsWith('\\') ? folder + row.filename : `${folder}\\${row.filename}`;
  return assistantRowPath({ path: folder, filename: row.filename });
}

// "Ctrl + Shift+K" and "shift+ctrl+k" are the same keys.
export function normalizedKeys(keys: string): string {
  return keys
    .split('+')
    .map((part) => part.trim().toLowerCase())
    .sort()
    .join('+');
}

export function createAssistantSettings(deps: AssistantSettingsDeps) {
  const prefs = (): Preferences => deps.prefs.store.get();

  function settings(): Payload {
    const { match_criteria, ignore_filetype, preservation_order, tags } = prefs();
    return { match_criteria, ignore_filetype, preservation_order, tags };
  }

  async function setMatchCriteria(payload: unknown): Promise<Payload> {
    const request = payloadObject(payload);
    const columns = textsArgument(request, 'columns') ?? [];
    const ignoreFiletype = booleanArgument(request, 'ignore_filetype');
    if (columns.length === 0) throw new Error('Give at least one column');
    const before = { columns: prefs().match_criteria, ignore_filetype: prefs().ignore_filetype };
    await deps.prefs.updatePreference('match_criteria', [...columns]);
    if (ignoreFiletype !== undefined) await deps.prefs.updatePreference('ignore_filetype', ignoreFiletype);
    return { before, after: { columns: prefs().match_criteria, ignore_filetype: prefs().ignore_filetype }, note: settingsTexts.searchAgain };
  }

  async function alwaysSafe(payload: unknown): Promise<Payload> {
    const request = payloadObject(payload);
    const action = request.action;
    const paths = (textsArgument(request, 'paths') ?? []).map((path) => path.trim()).filter((path) => path !== '');
    if (action === 'list') return { always_safe: prefs().safe_folders };
    if ((action === 'add' || action === 'remove') && paths.length === 0) throw new Error('Give the full paths to add or remove');
    if (action === 'add') {
      const partial = paths.filter((path) => !isFullPath(path));
      if (partial.length > 0) throw new Error(`Not full paths: ${partial.join(', ')}`);
      const added = await deps.prefs.addSafePaths(paths.map(normalFullPath));
      const list = prefs().safe_folders;
      const unchecked = deps.results.setCheckedWhere((row) => isUnderSafePath(safeRowPath(row), list), false);
      return { added, already_covered: paths.length - added, unchecked_on_screen: unchecked, always_safe: list };
    }
    if (action === 'remove') {
      const list = prefs().safe_folders;
      const removed = paths.filter((path) => onSafeList(path, list));
      await deps.prefs.removeSafePaths(paths);
      return { removed, not_on_list: paths.filter((path) => !onSafeList(path, list)), always_safe: prefs().safe_folders };
    }
    throw new Error('action is "list", "add" or "remove"');
  }

  function getTheme(): Payload {
    const meaning: Record<string, string> = {};
    for (const { key, label } of colorKeys) meaning[key] = label;
    return { colors: prefs().colors, meaning, schemes: deps.colors.schemeNames() };
  }

  // Only an object of at least one colour is a theme. The user's colours are kept as "Before AI
  // Theme" only when the new ones differ from them, so a call that changes nothing never replaces
  // the colours an earlier call kept.
  async function setTheme(payload: unknown): Promise<Payload> {
    const request = payloadObject(payload);
    const wanted = 'at least one colour, as {key: "#RRGGBB"}: get_theme lists the keys';
    if (request.colors === undefined || request.colors === null) throw missingArgument('colors', wanted);
    if (payloadObject(request.colors) !== request.colors) throw argumentError('colors', 'an object of colours', request.colors);
    const given = request.colors as Payload;
    if (Object.keys(given).length === 0) throw missingArgument('colors', wanted);
    const name = textArgument(request, 'name')?.trim() || null;
    const current = prefs().colors;
    for (const [key, value] of Object.entries(given)) {
      if (!Object.hasOwn(current, key)) throw new Error(`Unknown colour ${key}: get_theme lists them`);
      if (typeof value !== 'string' || !/^#[0-9a-fA-F]{6}$/.test(value)) throw new Error(`${key}: use #RRGGBB, not ${typeof value === 'string' ? value : JSON.stringify(value)}`);
    }
    const colors = { ...current, ...(given as Partial<Colors>) };
    const changes = Object.entries(given).some(([key, value]) => String(current[key as keyof Colors]).toLowerCase() !== String(value).toLowerCase());
    if (changes) {
      await deps.colors.saveColorScheme(beforeAiTheme, { ...current });
      await deps.colors.setColors(colors);
    }
    const savedAs = name === null ? null : ((await deps.colors.saveColorScheme(name, colors)) ?? null);
    if (!changes) return { applied: {}, saved_as: savedAs, note: settingsTexts.themeUnchanged };
    return { applied: given, saved_as: savedAs, undo: settingsTexts.themeUndo };
  }

  function listShortcuts(): Payload[] {
    return deps.hotkeys.list().map((entry) => {
      const action = entryId(entry);
      return { action, keys: entry[action] };
    });
  }

  // The planned map is the current one with every known requested action given its new keys. A
  // request whose keys another action holds in it is refused and keeps its current keys; of two
  // requests for the same keys the later one is refused. Refusals can free or take keys, so the
  // judging repeats until no more requests are refused.
  async function setShortcuts(payload: unknown): Promise<Payload> {
    const requested = textsByKeyArgument(payloadObject(payload), 'shortcuts') ?? {};
    const current = new Map(listShortcuts().map(({ action, keys }) => [action as string, String(keys)]));
    const known = Object.entries(requested).filter(([action]) => current.has(action));
    const order = new Map(known.map(([action], index) => [action, index]));
    const clashes = new Map<string, string>();
    for (let judged = false; !judged; ) {
      judged = true;
      const planned = new Map(current);
      for (const [action, keys] of known) if (!clashes.has(action)) planned.set(action, keys);
      for (const [action, keys] of known) {
        const wanted = normalizedKeys(keys);
        if (clashes.has(action) || wanted === '') continue;
        const holder = [...planned].find(([other, otherKeys]) => {
          if (other === action || normalizedKeys(otherKeys) !== wanted) return false;
          // Another request for the same keys is the one that keeps them when it came first.
          const otherTurn = clashes.has(other) ? undefined : order.get(other);
          return otherTurn === undefined || otherTurn < order.get(action)!;
        });
        if (holder) {
          clashes.set(action, holder[0]);
          judged = false;
          break;
        }
      }
    }
    const changed: Payload[] = [];
    const refused: Payload[] = [];
    for (const [action, keys] of Object.entries(requested)) {
      if (!current.has(action)) refused.push({ action, keys, why: settingsTexts.unknownAction });
      else if (clashes.has(action)) refused.push({ action, keys, why: `Clashes with ${clashes.get(action)}` });
      else {
        changed.push({ action, from: current.get(action), to: keys });
        await deps.hotkeys.setHotkey(action, keys);
      }
    }
    return { changed, refused, undo: settingsTexts.shortcutsUndo };
  }

  return {
    settings,
    set_match_criteria: setMatchCriteria,
    always_safe: alwaysSafe,
    get_theme: getTheme,
    set_theme: setTheme,
    list_shortcuts: listShortcuts,
    set_shortcuts: setShortcuts,
  };
}

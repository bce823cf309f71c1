// The Preferences window's pages: the eight pages, the page chosen by "?page=" and "preferences-page",
// how the window follows the other window's events, and the list logic of the Matching, Always
// Safe, AudioSuite Tags and Processing pages.
export type PageId =
  | 'matchCriteria'
  | 'preservationOrder'
  | 'safeFolders'
  | 'audiosuiteTags'
  | 'processing'
  | 'audioData'
  | 'colors'
  | 'hotkeys';

export interface PageInfo {
  id: PageId;
  label: string;
  title: string;
  tooltip: string;
}

export const pages: PageInfo[] = [
  {
    id: 'matchCriteria',
    label: 'Matching',
    title: 'Fields That Must Match for Files to Count as Duplicates',
    tooltip: 'Which fields must match for records to count as duplicates',
  },
  {
    id: 'preservationOrder',
    label: 'Keep Order',
    title: 'Rules for Choosing Which File to Keep',
    tooltip: 'The rules used to choose which file in each group is kept, most important first',
  },
  {
    id: 'safeFolders',
    label: 'Always Safe',
    title: 'Folders and Files That Are Never Touched',
    tooltip: 'Folders, files and playlists that are never touched',
  },
  {
    id: 'audiosuiteTags',
    label: 'AudioSuite Tags',
    title: 'AudioSuite Tags',
    tooltip: "Text Pro Tools adds to rendered files' names; a tagged file is grouped with its original",
  },
  {
    id: 'processing',
    label: 'Processing',
    title: 'Processing Defaults',
    tooltip: 'What Process Records does with records and audio files',
  },
  {
    id: 'audioData',
    label: 'Saved Audio Data',
    title: 'Saved Audio Data',
    tooltip: 'Fingerprints and dual mono results saved between searches',
  },
  { id: 'colors', label: 'Appearance', title: 'Appearance', tooltip: 'Colour schemes and text size' },
  { id: 'hotkeys', label: 'Shortcuts', title: 'Shortcuts', tooltip: 'Keyboard and mouse shortcuts' },
];

export const defaultPage: PageId = 'matchCriteria';

export function isPageId(value: unknown): value is PageId {
  return pages.some((page) => page.id === value);
}

// The page of the window's query ("?page=hotkeys"); an unknown id shows Matching.
export function pageFromQuery(search: string): PageId {
  const page = new URLSearchParams(search).get('page');
  return isPageId(page) ? page : defaultPage;
}

// The page a "preferences-page" event asks for, or null for an unknown one.
export function pageFromEvent(payload: unknown): PageId | null {
  const page = (payload as { page?: unknown } | null)?.page;
  return isPageId(page) ? page : null;
}

// Following the other window -----------------------------------------------------------------

type Listen = (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;

export interface WindowDeps {
  listen: Listen;
  applyPreset: (payload: unknown) => void;
  reloadPreferences: () => void;
  reloadHotkeys: () => void;
  selectPage: (page: PageId) => void;
  log: { error: (...args: unknown[]) => void };
}

// Follows the other window's presets, preferences, shortcuts and page requests (the colours
// and text size are followed with the appearance); resolves with the function that stops
// listening when the window's page is torn down.
export async function followOtherWindow(deps: WindowDeps): Promise<() => void> {
  const stops: (() => void)[] = [];
  const on = async (event: string, handler: (payload: unknown) => void) => {
    stops.push(await deps.listen(event, ({ payload }) => handler(payload)));
  };
  try {
    await on('preset-change', (payload) => deps.applyPreset(payload));
    await on('preference-change', () => deps.reloadPreferences());
    await on('hotkey-change', () => deps.reloadHotkeys());
    await on('preferences-page', (payload) => {
      const page = pageFromEvent(payload);
      if (page) deps.selectPage(page);
    });
  } catch (error) {
    deps.log.error('Could not follow the other window:', error);
  }
  return () => {
    for (const stop of stops.splice(0)) stop();
  };
}

// Matching -------------------------------------------------------------------------------------

// Filename first, the others in their stored order.
export function shownCriteria(criteria: string[]): string[] {
  return criteria.includes('Filename') ? ['Filename', ...criteria.filter((c) => c !== 'Filename')] : criteria;
}

// Filename goes only with Cmd or Ctrl held.
export function criteriaToRemove(selected: string[], withCommand: boolean): string[] {
  return withCommand ? selected : selected.filter((c) => c !== 'Filename');
}

// AudioSuite Tags --------------------------------------------------------------------------------

export function splitTagInput(text: string): string[] {
  return text
    .split(',')
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
}

const tagCollator = new Intl.Collator(undefined, { sensitivity: 'base' });

export function shownTags(tags: string[]): string[] {
  return [...tags].sort(tagCollator.compare);
}

export interface ClickModifiers {
  altKey: boolean;
  shiftKey: boolean;
}

// A click on a shown tag: Alt selects all (or none when some are selected), Shift adds the range
// from the anchor, otherwise the tag flips and a newly selected tag becomes the anchor.
export function tagClick(
  selected: string[],
  anchor: string | null,
  shown: string[],
  tag: string,
  click: ClickModifiers,
): { selected: string[]; anchor: string | null } {
  if (click.altKey) return { selected: selected.length > 0 ? [] : [...shown], anchor };
  if (click.shiftKey && anchor !== null && shown.includes(anchor)) {
    const [a, b] = [shown.indexOf(anchor), shown.indexOf(tag)].sort((x, y) => x - y);
    const range = shown.slice(a, b + 1);
    return { selected: [...selected, ...range.filter((t) => !selected.includes(t))], anchor };
  }
  if (selected.includes(tag)) return { selected: selected.filter((t) => t !== tag), anchor };
  return { selected: [...selected, tag], anchor: tag };
}

export function tagCountText(count: number, selected: number): string {
  const base = `${count} ${count === 1 ? 'tag' : 'tags'}`;
  return selected > 0 ? `${base} · ${selected} selected` : base;
}

// Always Safe and Processing ---------------------------------------------------------------------

const audioExtensions = ['.wav', '.bwf', '.aif', '.aiff', '.aifc', '.flac', '.mp3', '.m4a', '.ogg', '.wv', '.caf'];

export function isAudioFileEntry(entry: string): boolean {
  const lower = entry.toLowerCase();
  return audioExtensions.some((extension) => lower.endsWith(extension));
}

export function lastPathPart(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, '');
  return trimmed.slice(Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\')) + 1);
}

export const noArchiveFolder = 'Archive Folder';

export function archiveFolderLabel(folder: string): string {
  return folder === '' || folder === noArchiveFolder ? 'Not chosen' : lastPathPart(folder);
}

// Whether the open source (local-storage key "database") is a folder search.
export function isFolderSource(databaseText: string | null): boolean {
  if (!databaseText) return false;
  try {
    const url = (JSON.parse(databaseText) as { url?: unknown } | null)?.url;
    return typeof url === 'string' && url.startsWith('Folder Search');
  } catch {
    return false;
  }
}

// Message, question and file dialogs. Messages and questions are always in-page modals; file
// dialogs are GTK's native chooser in the WebKitGTK window and the in-page chooser (over the
// list_dir command) otherwise. Requests queue: one dialog shows at a time. The confirmation of
// an irreversible step puts its permanent consequences first.
import { joinPath } from './paths';
import { invoke, windowMode } from './shell';

export type DialogKind = 'info' | 'warning' | 'error';

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface FileDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: FileFilter[];
  defaultPath?: string;
  // Files and folders alike can be chosen (the search-source chooser).
  mixed?: boolean;
}

export type DialogRequest =
  | {
      type: 'message';
      title: string;
      text: string;
      kind: DialogKind;
      buttons: string[];
      // The button that has the focus when the dialog opens (the first when absent).
      focus?: string;
      resolve: (label: string) => void;
    }
  | { type: 'file'; save: boolean; options: FileDialogOptions; resolve: (paths: string[] | null) => void };

type Subscriber = (current: DialogRequest | null) => void;

const queue: DialogRequest[] = [];
const subscribers = new Set<Subscriber>();

function publish(): void {
  for (const subscriber of subscribers) subscriber(queue[0] ?? null);
}

export function subscribeDialogs(subscriber: Subscriber): () => void {
  subscribers.add(subscriber);
  subscriber(queue[0] ?? null);
  return () => subscribers.delete(subscriber);
}

function enqueue(request: DialogRequest): void {
  queue.push(request);
  publish();
}

// True while a dialog shows: the window's own keys wait until it is answered.
export function isDialogOpen(): boolean {
  return queue.length > 0;
}

// Called by the dialog host when the shown dialog has been answered.
export function finishDialog(): void {
  queue.shift();
  publish();
}

// A message with one OK button, or up to three labelled buttons: resolves with the label pressed.
// Return presses the button that has the focus: `focus`, else the first, when the dialog opens.
export function message(
  text: string,
  options: { title?: string; kind?: DialogKind; buttons?: string[]; focus?: string } = {},
): Promise<string> {
  const buttons = (options.buttons ?? ['OK']).slice(0, 3);
  return new Promise((resolve) =>
    enqueue({
      type: 'message',
      title: options.title ?? 'Velmara',
      text,
      kind: options.kind ?? 'info',
      buttons,
      ...(options.focus !== undefined && buttons.includes(options.focus) ? { focus: options.focus } : {}),
      resolve,
    }),
  );
}

export async function ask(text: string, options: { title?: string; kind?: DialogKind } = {}): Promise<boolean> {
  return (await message(text, { ...options, buttons: ['Yes', 'No'] })) === 'Yes';
}

export async function confirm(text: string, options: { title?: string; kind?: DialogKind } = {}): Promise<boolean> {
  return (await message(text, { ...options, buttons: ['OK', 'Cancel'] })) === 'OK';
}

function inPageFileDialog(save: boolean, options: FileDialogOptions): Promise<string[] | null> {
  return new Promise((resolve) => enqueue({ type: 'file', save, options, resolve }));
}

// The chosen path, the chosen paths with `multiple`, or null when cancelled.
export async function openFileDialog(options: FileDialogOptions = {}): Promise<string | string[] | null> {
  if (windowMode === 'webview') return invoke('dialog_open', { ...options });
  const chosen = await inPageFileDialog(false, options);
  if (!chosen || chosen.length === 0) return null;
  return options.multiple ? chosen : chosen[0];
}

export async function saveFileDialog(options: FileDialogOptions = {}): Promise<string | null> {
  if (windowMode === 'webview') return invoke('dialog_save', { ...options });
  const chosen = await inPageFileDialog(true, options);
  return chosen && chosen.length > 0 ? chosen[0] : null;
}

// Files and folders chosen together: the native chooser behind `pick_search_source` in the
// window, the in-page chooser otherwise. Resolves with the paths, or null when cancelled.
export async function chooseFilesAndFolders(start: string | null, message: string | null): Promise<string[] | null> {
  if (windowMode === 'webview') {
    const reply = await invoke<string[] | null>('pick_search_source', { start, message });
    return Array.isArray(reply) && reply.length > 0 ? reply : null;
  }
  const chosen = await inPageFileDialog(false, {
    title: message ?? 'Choose a Soundminer database or folders to search',
    multiple: true,
    mixed: true,
    filters: [{ name: 'Soundminer Database', extensions: ['sqlite'] }],
    defaultPath: start ?? undefined,
  });
  return chosen && chosen.length > 0 ? chosen : null;
}

export interface FolderListing {
  path: string;
  parent: string;
  entries: { name: string; dir: boolean }[];
}

export function listFolder(path: string): Promise<FolderListing> {
  return invoke<FolderListing>('list_dir', { path });
}

// The listing a chooser opens on: `start` when it is a folder, else the home folder. A start
// under the home folder is reached from the home folder down, one listed folder at a time, so a
// start that does not exist (Soundminer's folder on a new machine) costs no failing request.
export async function startListing(start: string, home: string, list: (path: string) => Promise<FolderListing>): Promise<FolderListing> {
  const base = home.replace(/\/+$/, '') || '/';
  const inside = base === '/' ? start.startsWith('/') : start.startsWith(`${base}/`);
  if (start === '' || start === base || !inside) {
    if (start !== '' && start !== base) {
      try {
        return await list(start);
      } catch {
        // a start elsewhere that is gone: the home folder instead
      }
    }
    return list(base);
  }
  const homeListing = await list(base);
  let listing = homeListing;
  for (const name of start.slice(base.length).split('/').filter(Boolean)) {
    if (!listing.entries.some((entry) => entry.dir && entry.name === name)) return homeListing;
    listing = await list(joinPath(listing.path, name));
  }
  return listing;
}

// Whether a file name passes the dialog's filters (no filters: every file).
export function matchesFilters(name: string, filters: FileFilter[] | undefined): boolean {
  if (!filters || filters.length === 0) return true;
  const lower = name.toLowerCase();
  return filters.some((filter) =>
    filter.extensions.some((extension) => extension === '*' || lower.endsWith(`.${extension.toLowerCase()}`)),
  );
}

// Confirmation that puts irreversible consequences first ------------------------------------

export interface PermanentConfirmation {
  title: string;
  okLabel: string;
  details: string[];
  permanent?: [string, string][];
  permanentTitle?: string;
  permanentOkLabel?: string;
}

export function permanentConfirmationDialog(options: PermanentConfirmation): {
  text: string;
  title: string;
  kind: DialogKind;
  buttons: string[];
  focus?: string;
} {
  const permanent = options.permanent ?? [];
  const paragraphs = [
    ...permanent.map(([headline, text]) => `⚠️ ${headline.toUpperCase()}\n${text}`),
    ...options.details,
  ];
  const warn = permanent.length > 0;
  return {
    text: paragraphs.join('\n\n'),
    title: warn ? (options.permanentTitle ?? options.title) : options.title,
    kind: warn ? 'warning' : 'info',
    buttons: [warn ? (options.permanentOkLabel ?? options.okLabel) : options.okLabel, 'Cancel'],
    // A change that can't be undone is never one Return away.
    ...(warn ? { focus: 'Cancel' } : {}),
  };
}

export async function confirmWithPermanentWarnings(options: PermanentConfirmation): Promise<boolean> {
  const dialog = permanentConfirmationDialog(options);
  const answer = await message(dialog.text, dialog);
  return answer === dialog.buttons[0];
}

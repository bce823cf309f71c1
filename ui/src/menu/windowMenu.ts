// This window's menu handler, the in-page behaviour of the desktop's own items (About, the edit
// commands, Fullscreen, Quit) and the row menu that the results table pops up.
import { message } from '../lib/dialogs';
import { buildRowMenu, createMenuHandler, showContextMenu, type MenuEntry, type PredefinedKind, type RowMenuActions } from '../lib/menu';
import { invoke } from '../lib/shell';

export const menuHandler = createMenuHandler();

async function paste(): Promise<void> {
  const text = await navigator.clipboard.readText();
  document.execCommand('insertText', false, text);
}

async function about(): Promise<void> {
  const version = await invoke<string>('get_current_version').catch(() => '');
  await message(`Velmara ${version}\n\nCleans sound-effects libraries: duplicates, identical and similar audio, missing files, dual mono, silence and more.`, {
    title: 'About Velmara',
    kind: 'info',
  });
}

export async function runPredefined(kind: PredefinedKind): Promise<void> {
  switch (kind) {
    case 'about':
      return about();
    case 'undo':
    case 'redo':
    case 'cut':
    case 'copy':
    case 'selectAll':
      document.execCommand(kind);
      return;
    case 'paste':
      return paste();
    case 'fullscreen':
      if (document.fullscreenElement) await document.exitFullscreen();
      else await document.documentElement.requestFullscreen();
      return;
    case 'quit':
      window.close();
      return;
  }
}

// A click on a drawn menu entry: items run through the same handler as "menu-click".
export function activateEntry(entry: MenuEntry): void {
  if (entry.type === 'item' && entry.id) void menuHandler.runMenuAction(entry.id);
  else if (entry.type === 'predefined') void runPredefined(entry.kind).catch((error) => console.error(`${entry.text} failed:`, error));
}

export interface RowMenuRequest {
  x: number;
  y: number;
  hasSelection: boolean;
  isSafeEntry: boolean;
  actions: Partial<RowMenuActions>;
}

// The right-click menu of a result row, at the pointer.
export function showRowContextMenu(request: RowMenuRequest): void {
  const { x, y, ...options } = request;
  showContextMenu(menuHandler, buildRowMenu(options), { x, y });
}

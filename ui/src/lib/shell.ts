// The shell client every screen uses: named commands (POST /invoke/<name>), events between the
// back end and the pages (one WebSocket per page), the page-storage mirror, page logging, native
// or in-page dialogs, second windows, the URL opener and the platform test.

import { fetchReply, pageKeyHeader, replyValue } from './reply';
import { ReplyChannel, type ReplyProgress, type ReplyWorker } from './replyChannel';

export type WindowMode = 'webview' | 'browser' | 'none';

interface ShellGlobals {
  mode: WindowMode;
  storage: Record<string, string>;
}

function readGlobals(): ShellGlobals {
  const globals = (globalThis as { __VELMARA__?: Partial<ShellGlobals> }).__VELMARA__ ?? {};
  return { mode: globals.mode ?? 'none', storage: globals.storage ?? {} };
}

const globals = readGlobals();
export const windowMode: WindowMode = globals.mode;

// The page key: the launch hands it over once in the URL fragment ("#k=…", never sent to a server);
// it is kept in this origin's localStorage (not mirrored to the back end) so that every window of the
// session has it, and goes with every request the page's script makes.
const pageKeyItem = 'velmara-page-key';

function takePageKey(): string {
  if (typeof location === 'undefined' || typeof localStorage === 'undefined') return ''; // not in a page
  const handed = /^#k=([0-9a-f]{64})$/.exec(location.hash)?.[1];
  if (handed) {
    localStorage.setItem(pageKeyItem, handed);
    history.replaceState(history.state, '', location.pathname + location.search);
    return handed;
  }
  return localStorage.getItem(pageKeyItem) ?? '';
}

const pageKey = takePageKey();

// Commands whose replies can be tens of megabytes: read by the reply worker.
const largeReplyCommands = new Set(['search', 'rerank_results', 'find_metadata']);

const replyWatchers = new Set<ReplyProgress>();

// Called as the replies of the large commands arrive (bytes received of the reply's length).
export function watchReplies(watcher: ReplyProgress): () => void {
  replyWatchers.add(watcher);
  return () => replyWatchers.delete(watcher);
}

const replyChannel = new ReplyChannel(
  typeof Worker === 'undefined' ? null : () => new Worker(new URL('./reply.worker.ts', import.meta.url), { type: 'module' }) as unknown as ReplyWorker,
  (name, body, key, onBytes) => fetchReply(name, body, key, fetch, undefined, onBytes),
  (name, received, total) => {
    for (const watcher of replyWatchers) watcher(name, received, total);
  },
);

// Resolves with the command's reply; rejects with its error text (a string).
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const body = JSON.stringify(args);
  const reply = largeReplyCommands.has(name) ? await replyChannel.request(name, body, pageKey) : await fetchReply(name, body, pageKey);
  return replyValue<T>(name, reply);
}

// Events ------------------------------------------------------------------------------------

export type EventHandler = (event: { event: string; payload: unknown }) => void;

const listeners = new Map<string, Set<EventHandler>>();
let socket: WebSocket | null = null;
let pending: string[] = [];
let openWaiters: (() => void)[] = [];
let retryDelay = 250;

// The window this page is, told to the server when the socket connects: events meant for one
// window (the assistant's requests to the main window) reach only its pages.
function windowLabel(): string {
  return location.pathname.startsWith('/preferences') ? 'preferences' : 'main';
}

function connect(): WebSocket {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  // A browser cannot add a header to the upgrade: the key travels as an offered subprotocol.
  const ws = new WebSocket(`${scheme}://${location.host}/ws?window=${windowLabel()}`, [
    'velmara',
    `velmara-key.${pageKey}`,
  ]);
  ws.onopen = () => {
    retryDelay = 250;
    for (const frame of pending) ws.send(frame);
    pending = [];
    for (const resolve of openWaiters.splice(0)) resolve();
  };
  ws.onmessage = (message) => {
    let frame: { event?: unknown; payload?: unknown };
    try {
      frame = JSON.parse(String(message.data));
    } catch {
      return;
    }
    if (typeof frame.event !== 'string') return;
    const handlers = listeners.get(frame.event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler({ event: frame.event, payload: frame.payload });
      } catch (error) {
        console.error(`Listener of ${frame.event} failed:`, error);
      }
    }
  };
  ws.onclose = () => {
    socket = null;
    setTimeout(ensureSocket, retryDelay);
    retryDelay = Math.min(retryDelay * 2, 5000);
  };
  return ws;
}

function ensureSocket(): WebSocket {
  if (!socket) socket = connect();
  return socket;
}

// Calls `handler` for every `event`; the returned function stops listening.
export async function listen(event: string, handler: EventHandler): Promise<() => void> {
  ensureSocket();
  let handlers = listeners.get(event);
  if (!handlers) listeners.set(event, (handlers = new Set()));
  handlers.add(handler);
  return () => handlers!.delete(handler);
}

// Resolves once this page's event socket is open.
export function eventsConnected(): Promise<void> {
  const ws = ensureSocket();
  if (ws.readyState === WebSocket.OPEN) return Promise.resolve();
  return new Promise((resolve) => openWaiters.push(resolve));
}

// Sends `event` to every page, this one included.
export async function emit(event: string, payload?: unknown): Promise<void> {
  const frame = JSON.stringify({ event, payload: payload ?? null });
  const ws = ensureSocket();
  if (ws.readyState === WebSocket.OPEN) ws.send(frame);
  else pending.push(frame);
}

// Storage mirror ------------------------------------------------------------------------------

// A new port is a new origin with empty storage: fill the keys this origin lacks from the saved
// copy, then write every change back through the commands, in order.
export function restoreMirroredStorage(target: Storage, saved: Record<string, string> = globals.storage): void {
  for (const [key, value] of Object.entries(saved)) {
    if (target.getItem(key) === null) target.setItem(key, value);
  }
}

let mirrorQueue: Promise<unknown> = Promise.resolve();
function mirror(name: string, args: Record<string, unknown>): void {
  mirrorQueue = mirrorQueue.then(() => invoke(name, args)).catch((error) => sendLog('warn', `Storage mirror: ${error}`));
}

// localStorage with every write mirrored to the back end.
export const mirroredStorage = {
  getItem(key: string): string | null {
    return localStorage.getItem(key);
  },
  setItem(key: string, value: string): void {
    localStorage.setItem(key, value);
    mirror('shell_storage_set', { key, value });
  },
  removeItem(key: string): void {
    localStorage.removeItem(key);
    mirror('shell_storage_remove', { key });
  },
};

// Resolves once every mirrored write so far has reached the back end.
export function storageFlushed(): Promise<unknown> {
  return mirrorQueue;
}

// Key-value store file ------------------------------------------------------------------------

export const keyValueStore = {
  get<T>(key: string): Promise<T | null> {
    return invoke<T | null>('shell_store_get', { key });
  },
  set(key: string, value: unknown): Promise<void> {
    return invoke('shell_store_set', { key, value });
  },
  delete(key: string): Promise<void> {
    return invoke('shell_store_delete', { key });
  },
};

// Log -------------------------------------------------------------------------------------------

export type LogLevel = 'trace' | 'debug' | 'info' | 'warn' | 'error';

export function sendLog(level: LogLevel, message: string): Promise<void> {
  return fetch('/log', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', [pageKeyHeader]: pageKey },
    body: JSON.stringify({ level, message }),
    credentials: 'same-origin',
  }).then(
    () => undefined,
    () => undefined,
  );
}

// Windows, opener, OS ---------------------------------------------------------------------------

export interface WindowOptions {
  title?: string;
  width: number;
  height: number;
}

export async function openWindow(label: string, route: string, options: WindowOptions): Promise<void> {
  if (windowMode === 'webview') {
    await invoke('window_open', { label, url: route, ...options });
    return;
  }
  window.open(route, label, `width=${options.width},height=${options.height}`);
}

export function openUrl(url: string): Promise<void> {
  return invoke('open_url', { url });
}

export interface OsInfo {
  name: string;
  version: string;
  family: string;
  arch: string;
  locale: string;
  home: string;
  desktop: string;
}

export function osInfo(): Promise<OsInfo> {
  return invoke<OsInfo>('os_info');
}

// Platform ------------------------------------------------------------------------------------

let macAnswer: boolean | null = null;

export function macFromNames(osName: string | null, agent: string): boolean {
  if (osName) {
    const name = osName.toLowerCase();
    return name === 'macos' || name === 'darwin';
  }
  const text = agent.toLowerCase();
  return text.includes('mac') || text.includes('darwin');
}

// Whether the page runs on macOS; asked once and kept. Until the shell has answered, the
// browser's own description decides.
export function isMac(): boolean {
  if (macAnswer === null) {
    const nav = (globalThis as { navigator?: { userAgent?: string; platform?: string } }).navigator;
    macAnswer = macFromNames(null, `${nav?.userAgent ?? ''} ${nav?.platform ?? ''}`);
    osInfo().then(
      (info) => (macAnswer = macFromNames(info.name || null, `${nav?.userAgent ?? ''} ${nav?.platform ?? ''}`)),
      () => undefined,
    );
  }
  return macAnswer;
}

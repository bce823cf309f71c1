// The Connect AI Assistant popup's model: whether it shows, the last McpConnectStatus, the live
// connection count from "mcp-connections", one-click set-up of Claude Desktop through
// mcp_connect_claude, and copying the setup snippet for other MCP apps. No DOM here; the popup
// (main/ConnectPopup.svelte) renders it.
import { writable } from './store';
import { countOf } from './numbers';

export interface McpConnectStatus {
  claude_installed: boolean;
  claude_connected: boolean;
  soundminer: boolean;
  soundminer_shared: boolean;
  snippet: string;
  connections: number;
}

type Kind = 'info' | 'warning' | 'error';

export interface ConnectDeps {
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  listen: (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;
  message: (text: string, options?: { title?: string; kind?: Kind }) => Promise<unknown>;
  copyText: (text: string) => Promise<void>;
  log: (text: string, error?: unknown) => void;
}

export const connectTitle = 'Connect AI Assistant';
export const copiedForMs = 2000;

export function connectionsLine(count: number): string {
  if (count === 0) return 'No assistant connected right now';
  return `${countOf(count, 'assistant')} connected now`;
}

export function connectTooltip(status: McpConnectStatus): string {
  return status.claude_installed
    ? "Adds Velmara to Claude Desktop's settings (a backup of the old file is kept)"
    : "Claude Desktop doesn't seem to be installed: open it once first";
}

export function connectedText(status: McpConnectStatus): string {
  return status.soundminer_shared
    ? "Velmara and Soundminer are set up in Claude Desktop, sharing Soundminer's connection. Reopen Claude Desktop to start using them."
    : 'Velmara is set up in Claude Desktop. Reopen Claude Desktop to start using it.';
}

export function createConnectPopup(deps: ConnectDeps) {
  const open = writable(false);
  const status = writable<McpConnectStatus | null>(null);
  const connecting = writable(false);
  const copied = writable(false);
  let stopListening: (() => void) | null = null;
  let copiedTimer: ReturnType<typeof setTimeout> | undefined;
  let session = 0;

  async function refresh(): Promise<void> {
    try {
      status.set(await deps.invoke<McpConnectStatus>('mcp_connect_status'));
    } catch (error) {
      deps.log('Could not read the assistant connection status:', error);
    }
  }

  async function show(): Promise<void> {
    if (open.get()) return;
    const mine = ++session;
    open.set(true);
    status.set(null);
    const unlisten = await deps.listen('mcp-connections', (event) => {
      const current = status.get();
      if (current && typeof event.payload === 'number') status.set({ ...current, connections: event.payload });
    });
    if (mine !== session || !open.get()) {
      unlisten();
      return;
    }
    stopListening = unlisten;
    await refresh();
  }

  function close(): void {
    session++;
    open.set(false);
    stopListening?.();
    stopListening = null;
    clearTimeout(copiedTimer);
    copied.set(false);
  }

  async function connect(): Promise<void> {
    if (connecting.get()) return;
    connecting.set(true);
    try {
      const answer = await deps.invoke<McpConnectStatus>('mcp_connect_claude');
      status.set(answer);
      await deps.message(connectedText(answer), { title: connectTitle });
    } catch (error) {
      await deps.message(String(error), { title: connectTitle, kind: 'error' });
      await refresh();
    } finally {
      connecting.set(false);
    }
  }

  async function copy(): Promise<void> {
    const current = status.get();
    if (!current) return;
    try {
      await deps.copyText(current.snippet);
    } catch (error) {
      deps.log('Could not copy the snippet:', error);
      return;
    }
    copied.set(true);
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => copied.set(false), copiedForMs);
  }

  return { open, status, connecting, copied, show, close, connect, copy };
}

export type ConnectPopup = ReturnType<typeof createConnectPopup>;

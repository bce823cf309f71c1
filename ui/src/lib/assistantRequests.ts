// The main window's side of the assistant's window requests. One listener for "mcp-request" per
// page load (the listener of an earlier load is removed first; its stop function is kept on the
// window as __velmaraMcpUnlisten); once this page's event socket is open the back end is told
// that the window listens (mcp_window_ready). Every request is answered through mcp_reply with
// the result of the handler of its kind, or the text of what the handler threw. Requests are
// handled as they come; nothing orders or queues them.
import { eventsConnected } from './shell';

export interface AssistantRequest {
  id: number;
  kind: string;
  payload?: unknown;
}

export type AssistantHandler = (payload: unknown) => unknown;

// The handler of each request kind; the main window's modules fill it (mainWindow.ts).
export const assistantHandlers: Record<string, AssistantHandler> = {};

export interface AssistantDeps {
  listen: (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  log: { error: (...args: unknown[]) => void };
  // Resolves once the page's event socket is open; the shell's by default.
  connected?: () => Promise<void>;
  handlers?: Record<string, AssistantHandler>;
  // Where the listener of a page load is kept; the window by default.
  host?: { __velmaraMcpUnlisten?: () => void };
}

let listening = false;

// Started once per page load; a second call does nothing.
export async function listenForAssistantRequests(deps: AssistantDeps): Promise<void> {
  if (listening) return;
  listening = true;
  const host = deps.host ?? (globalThis as { __velmaraMcpUnlisten?: () => void });
  host.__velmaraMcpUnlisten?.();
  host.__velmaraMcpUnlisten = await deps.listen('mcp-request', ({ payload }) => {
    void answerAssistantRequest(payload as AssistantRequest, deps);
  });
  await (deps.connected ?? eventsConnected)();
  await deps.invoke('mcp_window_ready');
}

export async function answerAssistantRequest(request: AssistantRequest, deps: AssistantDeps): Promise<void> {
  const handlers = deps.handlers ?? assistantHandlers;
  try {
    const handler = Object.hasOwn(handlers, request.kind) ? handlers[request.kind] : undefined;
    if (!handler) throw new Error(`Unknown request: ${request.kind}`);
    const result = await handler(request.payload ?? {});
    await deps.invoke('mcp_reply', { id: request.id, result: result ?? null, error: null });
  } catch (error) {
    // A page error reads "Error: …"; a back-end command's error text passes unchanged.
    await deps
      .invoke('mcp_reply', { id: request.id, result: null, error: String(error) })
      .catch((failure) => deps.log.error('Could not answer the assistant:', failure));
  }
}

import { beforeEach, describe, expect, it, vi } from 'vitest';

import type { AssistantDeps, AssistantRequest } from './assistantRequests';

type Listener = (event: { payload: unknown }) => void;

async function fresh() {
  vi.resetModules();
  return import('./assistantRequests');
}

function page(handlers: AssistantDeps['handlers'] = {}) {
  const listeners = new Map<string, Set<Listener>>();
  const calls: [string, unknown][] = [];
  let open!: () => void;
  const opened = new Promise<void>((resolve) => (open = resolve));
  const deps: AssistantDeps & { host: { __velmaraMcpUnlisten?: () => void } } = {
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
    invoke: (async (name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      if (name === 'mcp_reply' && (args as { id: number }).id === 13) throw 'reply refused';
      return null;
    }) as AssistantDeps['invoke'],
    log: { error: vi.fn() },
    connected: () => opened,
    handlers,
    host: {},
  };
  const send = (request: AssistantRequest) => {
    for (const listener of listeners.get('mcp-request') ?? []) listener({ payload: request });
  };
  return { deps, calls, open, send, listeners };
}

describe('assistant requests', () => {
  beforeEach(() => vi.restoreAllMocks());

  it('listens first, announces readiness once the event socket is open, and only once per load', async () => {
    const { listenForAssistantRequests } = await fresh();
    const { deps, calls, open, listeners } = page();
    const earlier = vi.fn();
    deps.host.__velmaraMcpUnlisten = earlier;
    const started = listenForAssistantRequests(deps);
    await vi.waitFor(() => expect(listeners.get('mcp-request')?.size).toBe(1));
    expect(earlier).toHaveBeenCalledOnce();
    expect(calls).toEqual([]);
    open();
    await started;
    expect(calls).toEqual([['mcp_window_ready', undefined]]);
    await listenForAssistantRequests(deps);
    expect(listeners.get('mcp-request')?.size).toBe(1);
    expect(calls).toHaveLength(1);
  });

  it('a reload removes the listener of the earlier load', async () => {
    const first = page();
    first.open();
    await (await fresh()).listenForAssistantRequests(first.deps);
    const second = { ...first.deps, host: first.deps.host };
    await (await fresh()).listenForAssistantRequests(second);
    expect(first.listeners.get('mcp-request')?.size).toBe(1);
  });

  it('answers each kind through mcp_reply, failures as their text', async () => {
    const { answerAssistantRequest } = await fresh();
    const { deps, calls } = page({
      settings: (payload) => ({ got: payload }),
      nothing: () => undefined,
      fails: () => {
        throw new Error('Not full paths: a');
      },
      backend: async () => Promise.reject('A search is already running'),
    });
    const table: [AssistantRequest, unknown][] = [
      [{ id: 1, kind: 'settings' }, { id: 1, result: { got: {} }, error: null }],
      [{ id: 2, kind: 'settings', payload: { a: 1 } }, { id: 2, result: { got: { a: 1 } }, error: null }],
      [{ id: 3, kind: 'nothing' }, { id: 3, result: null, error: null }],
      [{ id: 4, kind: 'fails' }, { id: 4, result: null, error: 'Error: Not full paths: a' }],
      [{ id: 5, kind: 'backend' }, { id: 5, result: null, error: 'A search is already running' }],
      [{ id: 6, kind: 'no_such_kind' }, { id: 6, result: null, error: 'Error: Unknown request: no_such_kind' }],
      [{ id: 7, kind: 'toString' }, { id: 7, result: null, error: 'Error: Unknown request: toString' }],
    ];
    for (const [request, answer] of table) {
      calls.length = 0;
      await answerAssistantRequest(request, deps);
      expect(calls).toEqual([['mcp_reply', answer]]);
    }
  });

  it('a refused answer is logged and the listener goes on', async () => {
    const { listenForAssistantRequests } = await fresh();
    const { deps, calls, open, send } = page({ settings: () => 1 });
    open();
    await listenForAssistantRequests(deps);
    send({ id: 13, kind: 'settings' });
    await vi.waitFor(() => expect(deps.log.error).toHaveBeenCalledWith('Could not answer the assistant:', 'reply refused'));
    send({ id: 14, kind: 'settings' });
    await vi.waitFor(() => expect(calls.at(-1)).toEqual(['mcp_reply', { id: 14, result: 1, error: null }]));
  });
});

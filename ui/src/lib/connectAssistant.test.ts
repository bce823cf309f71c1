import { afterEach, describe, expect, it, vi } from 'vitest';

import { connectionsLine, createConnectPopup, type McpConnectStatus } from './connectAssistant';

const status = (changes: Partial<McpConnectStatus> = {}): McpConnectStatus => ({
  claude_installed: true,
  claude_connected: false,
  soundminer: false,
  soundminer_shared: false,
  snippet: '{\n  "mcpServers": {}\n}',
  connections: 1,
  ...changes,
});

function setUp(invoke: (name: string) => Promise<unknown>) {
  let handler: ((event: { payload: unknown }) => void) | null = null;
  const unlisten = vi.fn(() => (handler = null));
  const deps = {
    invoke: vi.fn(invoke) as never,
    listen: vi.fn(async (_event: string, h: (event: { payload: unknown }) => void) => {
      handler = h;
      return unlisten;
    }),
    message: vi.fn(async (_text: string, _options?: unknown) => 'OK'),
    copyText: vi.fn(async (_text: string) => {}),
    log: vi.fn(),
  };
  const popup = createConnectPopup(deps);
  return { popup, deps, unlisten, send: (payload: unknown) => handler?.({ payload }) };
}

afterEach(() => vi.useRealTimers());

describe('Connect AI Assistant popup', () => {
  it('counts connections in words', () => {
    expect([0, 1, 3].map(connectionsLine)).toEqual([
      'No assistant connected right now',
      '1 assistant connected now',
      '3 assistants connected now',
    ]);
  });

  it('follows "mcp-connections" while open and stops listening when closed', async () => {
    const { popup, send, unlisten } = setUp(async () => status());
    await popup.show();
    expect(popup.status.get()?.connections).toBe(1);
    send(0);
    expect(popup.status.get()?.connections).toBe(0);
    popup.close();
    expect(unlisten).toHaveBeenCalledOnce();
    expect(popup.open.get()).toBe(false);
  });

  it('replaces the status after connecting and says what was set up', async () => {
    const { popup, deps } = setUp(async (name) =>
      name === 'mcp_connect_claude' ? status({ claude_connected: true, soundminer_shared: true }) : status(),
    );
    await popup.show();
    await popup.connect();
    expect(popup.status.get()?.claude_connected).toBe(true);
    expect(popup.connecting.get()).toBe(false);
    expect(deps.message.mock.calls[0]).toEqual([
      "Velmara and Soundminer are set up in Claude Desktop, sharing Soundminer's connection. Reopen Claude Desktop to start using them.",
      { title: 'Connect AI Assistant' },
    ]);
  });

  it("shows the back end's refusal as an error and reads the status again", async () => {
    const quit = 'Quit Claude Desktop first (Claude › Quit), then click Connect again.';
    const { popup, deps } = setUp(async (name) => (name === 'mcp_connect_claude' ? Promise.reject(quit) : status()));
    await popup.show();
    await popup.connect();
    expect(deps.message.mock.calls[0]).toEqual([quit, { title: 'Connect AI Assistant', kind: 'error' }]);
    expect((deps.invoke as unknown as { mock: { calls: string[][] } }).mock.calls.map((c) => c[0])).toEqual([
      'mcp_connect_status',
      'mcp_connect_claude',
      'mcp_connect_status',
    ]);
    expect(popup.connecting.get()).toBe(false);
  });

  it('copies the snippet and reads "Copied" for two seconds', async () => {
    vi.useFakeTimers();
    const { popup, deps } = setUp(async () => status());
    await popup.show();
    await popup.copy();
    expect(deps.copyText).toHaveBeenCalledWith('{\n  "mcpServers": {}\n}');
    expect(popup.copied.get()).toBe(true);
    vi.advanceTimersByTime(1999);
    expect(popup.copied.get()).toBe(true);
    vi.advanceTimersByTime(1);
    expect(popup.copied.get()).toBe(false);
  });

  it('stays without sections when the status cannot be read', async () => {
    const { popup } = setUp(async () => Promise.reject('boom'));
    await popup.show();
    expect(popup.open.get()).toBe(true);
    expect(popup.status.get()).toBeNull();
  });
});

// The real MCP client as Claude Desktop's Soundminer connector: the SDK's Client over its stdio
// transport starts `velmara --soundminer <server>` in front of the fake server (which reaches
// Soundminer only while no other server holds its one connection). While Claude's call is in
// flight, a client of the relay's endpoint (Send to Soundminer's side: token, handshake, calls)
// is served on the same server connection; each gets its own answers, and the relay ends with
// Claude's connection, taking its endpoint file along.
// Usage: node soundminer_relay.mjs <velmara binary> <fake server>
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { sanitizerEnv } from '../e2e/sanitizer_reports.mjs';
import { alive, makeHome, onCleanup, runTest, waitFor } from './processes.mjs';

// One line-based JSON-RPC client of the relay's endpoint.
async function endpointClient(port, token) {
  const socket = connect({ host: '127.0.0.1', port });
  onCleanup(() => socket.destroy());
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  let pending = '';
  const waiting = new Map();
  socket.setEncoding('utf8').on('data', (chunk) => {
    pending += chunk;
    for (let end; (end = pending.indexOf('\n')) >= 0; pending = pending.slice(end + 1)) {
      const message = JSON.parse(pending.slice(0, end));
      waiting.get(message.id)?.(message);
      waiting.delete(message.id);
    }
  });
  socket.write(`${token}\n`);
  return {
    request(id, method, params) {
      socket.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
      return new Promise((resolve) => waiting.set(id, resolve));
    },
    notify(method) {
      socket.write(`${JSON.stringify({ jsonrpc: '2.0', method })}\n`);
    },
  };
}

async function main(binary) {
  const server = process.argv[3];
  assert.ok(server, 'usage: node soundminer_relay.mjs <velmara binary> <fake server>');
  const home = makeHome();
  const data = join(home, 'data');
  const env = {
    HOME: home,
    XDG_DATA_HOME: data,
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    ...sanitizerEnv(),
    FAKE_SM_LOG: join(home, 'received.log'),
    FAKE_SM_ONE_CLIENT: join(home, 'connection'),
    FAKE_SM_SCRIPT: JSON.stringify({ delay_ms: { search_audio: 500 } }),
  };
  const transport = new StdioClientTransport({ command: binary, args: ['--soundminer', server], env, stderr: 'inherit' });
  const claude = new Client({ name: 'claude-ai', version: '0.1.0' });
  await claude.connect(transport);
  onCleanup(() => claude.close());
  assert.equal(claude.getServerVersion().name, 'SMMCPServer', 'the handshake is the server\'s own');

  const endpointPath = join(data, 'Velmara', 'soundminer-relay.json');
  const endpoint = JSON.parse(readFileSync(endpointPath, 'utf8'));
  assert.deepEqual(Object.keys(endpoint), ['pid', 'port', 'token']);
  assert.equal(statSync(endpointPath).mode & 0o777, 0o600);
  assert.match(endpoint.token, /^[0-9a-f]{64}$/);

  // Claude's call waits 500 ms at the server while Send to Soundminer's arrive.
  const claudesCall = claude.callTool({ name: 'search_audio', arguments: { query: 'door', n_results: 5 } });
  const velmara = await endpointClient(endpoint.port, endpoint.token);
  const hello = await velmara.request(1, 'initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'Velmara', version: '2.0.2' } });
  assert.equal(hello.result.serverInfo.name, 'SMMCPServer', 'answered by the relay with the server\'s handshake');
  velmara.notify('notifications/initialized');
  const added = await velmara.request(1, 'tools/call', { name: 'add_to_ram_database', arguments: { file_paths: ['/a.wav', '/b.wav'], clear_first: false } });
  assert.deepEqual(JSON.parse(added.result.content[0].text), { ok: true, added: 2, failed: 0 });
  const searched = await claudesCall;
  assert.deepEqual(JSON.parse(searched.content[0].text), { results: [] });
  // Claude's id 1 and Velmara's id 1 are kept apart: a second call of each answers right.
  const [again, mine] = await Promise.all([
    claude.callTool({ name: 'list_databases', arguments: {} }),
    velmara.request('1', 'tools/call', { name: 'get_current_database', arguments: {} }),
  ]);
  assert.equal(JSON.parse(again.content[0].text).databases.length, 2);
  assert.deepEqual(JSON.parse(mine.result.content[0].text), { name: 'Library', type: 'local' });

  const received = readFileSync(env.FAKE_SM_LOG, 'utf8').split('\n').filter((line) => line && !/^\d+ fds /.test(line));
  assert.equal(new Set(received.map((line) => line.split(' ')[0])).size, 1, 'one server for both clients');
  const messages = received.map((line) => JSON.parse(line.slice(line.indexOf(' ') + 1)));
  assert.equal(messages.filter((message) => message.method === 'initialize').length, 1);

  await claude.close();
  await waitFor(() => !alive(endpoint.pid), 'the relay to end with Claude\'s connection');
  assert.equal(existsSync(endpointPath), false, 'the endpoint file goes with the relay');
}

runTest(main);

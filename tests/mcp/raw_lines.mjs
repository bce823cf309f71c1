// Raw lines against both ends of the link. The bridge's standard input, with a stand-in for the
// application on the other side of its link (an endpoint file and a listener written here): what
// it answers itself, what it forwards byte for byte, what it copies back, and how it fails the
// waiting requests when the link ends. Then the real application's link with a table of
// malformed lines. Usage: node raw_lines.mjs <velmara binary>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { endApplications, makeHome, onCleanup, runTest, waitFor } from './processes.mjs';
import { sanitizerEnv } from '../e2e/sanitizer_reports.mjs';

const closed = 'Velmara was closed before it answered. Any tool opens it again.';
const environment = (home) => ({ HOME: home, VELMARA_WINDOW: 'none', PATH: process.env.PATH, ...sanitizerEnv() });

// Lines arriving on a stream, awaited one by one.
function lineQueue(stream) {
  const lines = [];
  const waiters = [];
  createInterface({ input: stream, crlfDelay: Infinity }).on('line', (line) => {
    const waiter = waiters.shift();
    if (waiter) waiter(line);
    else lines.push(line);
  });
  return {
    next: () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((resolve) => waiters.push(resolve))),
    pending: () => lines.length,
  };
}

function failure(id) {
  return JSON.stringify({ id, jsonrpc: '2.0', result: { content: [{ text: closed, type: 'text' }], isError: true } });
}

async function bridgeAgainstStandIn(binary) {
  const home = makeHome();
  const token = 'f'.repeat(64);
  const links = [];
  const server = createServer((socket) => links.push({ socket, lines: lineQueue(socket) }));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  onCleanup(() => server.close());
  const folder = join(home, '.local', 'share', 'Velmara');
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  writeFileSync(join(folder, 'mcp-endpoint.json'), JSON.stringify({ port: server.address().port, token }), { mode: 0o600 });

  const bridge = spawn(binary, ['--mcp'], { env: environment(home), stdio: ['pipe', 'pipe', 'inherit'] });
  onCleanup(() => bridge.kill('SIGKILL'));
  const exited = new Promise((resolve) => bridge.on('exit', (code) => resolve(code)));
  const out = lineQueue(bridge.stdout);
  const send = (line) => bridge.stdin.write(line + '\n');

  // The keepalive links at once: the token comes first.
  await waitFor(() => links.length === 1, 'the bridge to link');
  const link = links[0];
  assert.equal(await link.lines.next(), token);

  const answered = [
    ['not json', '{"error":{"code":-32700,"message":"Parse error: '],
    ['{"id":1,"method":"Ping"}', '{"error":{"code":-32601,"message":"Method not found: Ping"},"id":1,"jsonrpc":"2.0"}'],
    ['{"id":null,"method":"ping"}', '{"id":null,"jsonrpc":"2.0","result":{}}'],
    ['{"id":2,"method":"tools/list"}', '{"id":2,"jsonrpc":"2.0","result":{"tools":[{"annotations":'],
  ];
  for (const silent of ['   ', '{"method":"tools/call","params":{"name":"x"}}', '[{"id":3,"method":"ping"}]', '42']) send(silent);
  for (const [line, answer] of answered) {
    send(line);
    const got = await out.next();
    assert.ok(got.startsWith(answer), `${line} -> ${got}`);
  }

  // Forwarded byte for byte; any line of the application copied back unchanged.
  const call = (id, name) => `{ "id" : ${id}, "method":"tools/call", "params":{"name":"${name}"} }`;
  send(call('"a"', 'first'));
  assert.equal(await link.lines.next(), call('"a"', 'first'));
  link.socket.write('{"id":99,"note":"never asked"}\nnot json at all\n');
  assert.equal(await out.next(), '{"id":99,"note":"never asked"}');
  assert.equal(await out.next(), 'not json at all');
  link.socket.write('{"jsonrpc":"2.0","id":"a","result":{"x":1}}\r\n');
  assert.equal(await out.next(), '{"jsonrpc":"2.0","id":"a","result":{"x":1}}');

  // The link ends with two requests waiting: both fail with the closing text.
  send(call(11, 'slow'));
  send(call(12, 'slower'));
  // Each forwarded request has a thread of its own: they may arrive in either order.
  assert.deepEqual(new Set([await link.lines.next(), await link.lines.next()]), new Set([call(11, 'slow'), call(12, 'slower')]));
  link.socket.destroy();
  assert.deepEqual(new Set([await out.next(), await out.next()]), new Set([failure(11), failure(12)]));

  // Linked again (the keepalive); a line that is not UTF-8 from the application ends that link.
  await waitFor(() => links.length === 2, 'the bridge to link again');
  assert.equal(await links[1].lines.next(), token);
  send(call(13, 'third'));
  assert.equal(await links[1].lines.next(), call(13, 'third'));
  links[1].socket.write(Buffer.from([0x7b, 0xff, 0x7d, 0x0a]));
  assert.equal(await out.next(), failure(13));

  // A line of standard input that is not UTF-8 ends the bridge with 0.
  bridge.stdin.write(Buffer.from([0x7b, 0xfe, 0x0a]));
  assert.equal(await exited, 0);
  assert.equal(out.pending(), 0);
}

async function applicationLink(binary) {
  const home = makeHome();
  endApplications(binary, home);
  const app = spawn(binary, [], { env: environment(home), stdio: ['ignore', 'ignore', 'inherit'] });
  onCleanup(() => app.kill('SIGKILL'));
  const file = join(home, '.local', 'share', 'Velmara', 'mcp-endpoint.json');
  const endpoint = await waitFor(() => {
    try {
      return JSON.parse(readFileSync(file, 'utf8'));
    } catch {
      return undefined;
    }
  }, 'the endpoint file');
  const socket = connect(endpoint.port, '127.0.0.1');
  onCleanup(() => socket.destroy());
  const lines = lineQueue(socket);
  socket.write(` ${endpoint.token}\r\n`);
  const table = [
    ['{"id":1,"method":"ping"', /^\{"error":\{"code":-32700,"message":"Parse error: .+"\},"id":null,"jsonrpc":"2.0"\}$/],
    ['{"id":1,"method":"ping"}}', /^\{"error":\{"code":-32700,"message":"Parse error: .+"\},"id":null,"jsonrpc":"2.0"\}$/],
    ['{"id":{"deep":[1,2]},"method":"PING"}', /^\{"error":\{"code":-32601,"message":"Method not found: PING"\},"id":\{"deep":\[1,2\]\},"jsonrpc":"2.0"\}$/],
    ['{"id":2,"method":"prompts/get","params":[]}', /^\{"error":\{"code":-32602,"message":"No prompt named "\},"id":2,"jsonrpc":"2.0"\}$/],
    ['{"id":3,"method":"tools/call","params":{"name":7}}', /^\{"id":3,"jsonrpc":"2.0","result":\{"content":\[\{"text":"No tool named ","type":"text"\}\],"isError":true\}\}$/],
    ['[' .repeat(1000) + ']'.repeat(1000), /^\{"error":\{"code":-32700,"message":"Parse error: nested deeper than 256 levels"\},"id":null,"jsonrpc":"2.0"\}$/],
  ];
  for (const [line, answer] of table) {
    socket.write(line + '\n');
    assert.match(await lines.next(), answer, line);
  }
}

runTest(async (binary) => {
  await bridgeAgainstStandIn(binary);
  await applicationLink(binary);
});

// The real MCP client against `velmara --mcp`: the SDK's Client over its stdio transport starts
// the bridge, which answers the fixed methods itself and starts the application for a forwarded
// call; the application killed is started again by the next call. A second bridge links beside.
// Usage: node sdk_client.mjs <velmara binary>
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { alive, applicationPids, endApplications, makeHome, onCleanup, runTest, waitFor } from './processes.mjs';
import { sanitizerEnv } from '../e2e/sanitizer_reports.mjs';

const closedBeforeAnswer = 'Velmara was closed before it answered. Any tool opens it again.';

async function connectBridge(binary, home) {
  // The SDK passes only a default environment: the home and the window mode are given here.
  const env = { HOME: home, VELMARA_WINDOW: 'none', PATH: process.env.PATH ?? '/usr/bin:/bin', ...sanitizerEnv() };
  const transport = new StdioClientTransport({ command: binary, args: ['--mcp'], env, stderr: 'inherit' });
  const client = new Client({ name: 'velmara-test', version: '1.0.0' });
  await client.connect(transport);
  onCleanup(() => client.close());
  return client;
}

const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};

async function main(binary) {
  const home = makeHome();
  endApplications(binary, home);
  const client = await connectBridge(binary, home);

  // Answered by the bridge alone: nothing is started.
  assert.deepEqual(client.getServerVersion(), { name: 'velmara', title: 'Velmara', version: '2.0.2' });
  assert.match(client.getInstructions(), /^Velmara finds and removes duplicate records/);
  assert.deepEqual(client.getServerCapabilities(), { prompts: {}, tools: {} });
  await client.ping();
  assert.deepEqual(
    (await client.listTools()).tools.slice(0, 7).map((tool) => tool.name),
    ['get_settings', 'library_profile', 'results_summary', 'duplicate_differences', 'preview_keep_order', 'get_groups', 'propose_keep_order'],
  );
  // The app-control tools come last, as in the golden list.
  const appTools = JSON.parse(readFileSync(new URL('../data/mcp/app_tool_definitions.json', import.meta.url), 'utf8'));
  assert.deepEqual((await client.listTools()).tools.slice(-appTools.length), appTools);
  const { prompts } = await client.listPrompts();
  assert.deepEqual(
    prompts.map((prompt) => [prompt.name, prompt.title]),
    [['build_keep_order', 'Build my Keep Order']],
  );
  const prompt = await client.getPrompt({ name: 'build_keep_order' });
  assert.equal(prompt.description, 'Build my Keep Order');
  assert.match(prompt.messages[0].content.text, /^Help me build my Keep Order in Velmara\.\n1\. /);
  await assert.rejects(client.getPrompt({ name: 'other' }), (error) => error.code === -32602 && /No prompt named other/.test(error.message));
  const quit = await client.callTool({ name: 'quit_app', arguments: {} });
  assert.equal(textOf(quit), '{\n  "note": "Velmara wasn\'t running.",\n  "quit": true\n}');
  assert.equal(quit.isError, false);
  const contents = JSON.parse(textOf(await client.callTool({ name: 'help', arguments: { topic: 42 } })));
  assert.equal(contents.sections.length, 17);
  const section = JSON.parse(textOf(await client.callTool({ name: 'help', arguments: { topic: 'Always Safe' } })));
  assert.ok(section.found && section.text.startsWith('## Always Safe\r\n'), section.text);
  assert.deepEqual(applicationPids(binary, home), [], 'nothing started yet');

  // A forwarded call starts the application; its answer comes from there.
  const first = await client.callTool({ name: 'no_such_tool', arguments: {} });
  assert.equal(textOf(first), 'No tool named no_such_tool');
  assert.equal(first.isError, true);
  const [started] = applicationPids(binary, home);
  assert.ok(started, 'the application runs');

  // Killed, it is started again by the next call (a call racing the link's end fails with the
  // closing text first).
  process.kill(started, 'SIGKILL');
  await waitFor(() => !alive(started), 'the application to end');
  const again = await waitFor(async () => {
    const text = textOf(await client.callTool({ name: 'again', arguments: {} }));
    if (text === closedBeforeAnswer) return false;
    return text;
  }, 'a call answered by a new application', 120000);
  assert.equal(again, 'No tool named again');
  const restarted = applicationPids(binary, home);
  assert.equal(restarted.length, 1);
  assert.notEqual(restarted[0], started);

  // A second assistant's bridge links to the same application; each gets its own answers.
  const second = await connectBridge(binary, home);
  const [a, b] = await Promise.all([
    client.callTool({ name: 'from_first', arguments: {} }),
    second.callTool({ name: 'from_second', arguments: {} }),
  ]);
  assert.equal(textOf(a), 'No tool named from_first');
  assert.equal(textOf(b), 'No tool named from_second');
  assert.equal(applicationPids(binary, home).length, 1, 'one application for both');
}

runTest(main);

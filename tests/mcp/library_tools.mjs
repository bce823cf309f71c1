// The library tools through the real MCP client: the application runs in VELMARA_WINDOW=none
// mode, a generated Soundminer database is opened and searched through the page's commands, a
// scripted page (a WebSocket client with the session cookie and page key) answers the window requests by
// kind, and the SDK's client calls the tools through the --mcp bridge.
// Usage: node --experimental-websocket library_tools.mjs <velmara binary>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { writeLibrary } from '../e2e/library.mjs';
import { endApplications, makeHome, onCleanup, runTest } from './processes.mjs';
import { sanitizerEnv } from '../e2e/sanitizer_reports.mjs';

const noGroups =
  'No duplicate groups to work with: run a Duplicates or Similarity search in Velmara first (and search again after processing records).';

function environment(home) {
  return { HOME: home, VELMARA_WINDOW: 'none', PATH: process.env.PATH ?? '/usr/bin:/bin', ...sanitizerEnv() };
}

// The application, and its page address once it prints it.
async function startApplication(binary, home) {
  const child = spawn(binary, [], { env: environment(home), stdio: ['ignore', 'pipe', 'inherit'] });
  onCleanup(() => child.kill('SIGKILL'));
  let stdout = '';
  const launch = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = stdout.match(/^Velmara UI: (http:\/\/127\.0\.0\.1:(\d+)\/\?t=[0-9a-f]{64})$/m);
      if (match) resolve({ url: match[1], port: Number(match[2]) });
    });
    child.on('exit', (code) => reject(new Error(`velmara exited with ${code}`)));
  });
  const opened = await fetch(launch.url, { redirect: 'manual' });
  const cookie = opened.headers.get('set-cookie').split(';')[0];
  const pageKey = (await opened.text()).match(/url=\/#k=([^"]+)"/)[1];
  return { ...launch, cookie, pageKey };
}

// The page's side: commands through /invoke, requests answered from `answers` by kind.
async function scriptedPage({ port, cookie, pageKey }, answers) {
  const base = `http://127.0.0.1:${port}`;
  const invoke = async (name, args = {}) => {
    const response = await fetch(`${base}/invoke/${name}`, {
      method: 'POST',
      headers: { Cookie: cookie, 'X-Velmara-Page-Key': pageKey, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    const value = await response.json();
    if (!response.ok) throw new Error(`${name}: ${JSON.stringify(value)}`);
    return value;
  };
  const seen = [];
  const socket = new WebSocket(`ws://127.0.0.1:${port}/ws?window=main`, {
    headers: { Cookie: cookie },
    protocols: ['velmara', `velmara-key.${pageKey}`],
  });
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error('the page socket did not open'));
  });
  onCleanup(() => socket.close());
  socket.onmessage = async (message) => {
    const { event, payload } = JSON.parse(message.data);
    if (event !== 'mcp-request') return;
    seen.push(payload);
    const answer = answers[payload.kind] ?? { error: `Error: Unknown request: ${payload.kind}` };
    await invoke('mcp_reply', { id: payload.id, result: answer.result ?? null, error: answer.error ?? null });
  };
  await invoke('mcp_window_ready');
  return { invoke, seen };
}

async function connectBridge(binary, home) {
  const transport = new StdioClientTransport({ command: binary, args: ['--mcp'], env: environment(home), stderr: 'inherit' });
  const client = new Client({ name: 'velmara-test', version: '1.0.0' });
  await client.connect(transport);
  onCleanup(() => client.close());
  return client;
}

async function main(binary) {
  const home = makeHome();
  endApplications(binary, home);
  const application = await startApplication(binary, home);
  const settings = { match_criteria: ['Filename'], ignore_filetype: false, preservation_order: [], tags: ['RX'] };
  const answers = { settings: { result: settings }, propose_keep_order: { result: 'saved' } };
  const page = await scriptedPage(application, answers);
  const client = await connectBridge(binary, home);

  const call = async (name, args = {}) => {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.content.length, 1);
    return { error: result.isError, text: result.content[0].text };
  };
  const answer = async (name, args = {}) => {
    const { error, text } = await call(name, args);
    assert.equal(error, false, `${name}: ${text}`);
    return JSON.parse(text);
  };

  assert.deepEqual(await call('get_groups'), { error: true, text: noGroups });

  const library = writeLibrary(join(home, 'library'), { records: 80, groups: 6, wavFiles: 2, missing: 2 });
  assert.equal(await page.invoke('open_db', { url: library.url, isCompare: false }), 'Library');
  const enabled = {
    basic: true, invalidpath: true, filename: false, filetags: false, audiosuite: false, waveform: false,
    duration: false, min_dur: 0, dbcompare: false, compare_db: '', dual_mono: false,
  };
  const pref = {
    columns: [], match_criteria: ['Filename'], ignore_filetype: false, tags: [], autoselects: [], preservation_order: [],
    waveform_search_type: 'Exact', fetch_waveforms: false, similarity_threshold: 80, batch_size: 100, safe_folders: [],
    safe_playlists: false,
  };
  await page.invoke('search', { enabled, pref });

  const current = await answer('get_settings', ['not', 'an', 'object']);
  assert.equal(current.database, 'Library');
  assert.deepEqual(current.last_search, { duplicate_groups: library.duplicateGroups.length, folder_search: false, type: 'Duplicates' });
  assert.deepEqual(current.match_criteria, ['Filename']);
  assert.ok(current.database_columns.includes('Category'));

  const profile = await answer('library_profile', { columns: 5 });
  assert.equal(profile.records, library.records);
  assert.deepEqual(profile.not_in_this_database, ['Format', 'FileType']);

  const differences = await answer('duplicate_differences');
  assert.equal(differences.groups, library.duplicateGroups.length);

  const rules = [{ column: 'Description', operator: 'IsNotEmpty' }];
  const preview = await answer('preview_keep_order', { rules });
  assert.equal(preview.groups, library.duplicateGroups.length);
  assert.equal(preview.saved, false);
  assert.ok(preview.decided_by.some((entry) => entry.name === 'Rule 1'), JSON.stringify(preview.decided_by));

  const paged = await answer('get_groups', { rules, limit: 2.5, offset: 'one' });
  assert.equal(paged.offset, 0);
  assert.equal(paged.groups.length, Math.min(10, library.duplicateGroups.length));
  assert.ok(paged.groups[0].copies.every((copy) => typeof copy.recid === 'number' && typeof copy.path === 'string'));

  assert.deepEqual(await answer('propose_keep_order', { rules, reason: 'Keep described copies' }), { choice: 'saved', saved: true });
  const proposal = page.seen.findLast((request) => request.kind === 'propose_keep_order').payload;
  assert.deepEqual(proposal.rules, [{ column: 'Description', operator: 'IsNotEmpty', variable: '' }]);
  assert.equal(proposal.summary.groups, library.duplicateGroups.length);

  // Every failure is a tool result with isError and its exact text, never a JSON-RPC error.
  const failures = [
    ['Get_settings', {}, 'No tool named Get_settings'],
    ['results_summary', {}, 'Error: Unknown request: results_summary'],
    ['preview_keep_order', { rules: [{ column: 'Library', operator: 'largest' }] },
      'Rules not understood: unknown variant `largest`, expected one of `Largest`, `Smallest`, `Contains`, `DoesNotContain`, `Is`, `IsNot`, `IsEmpty`, `IsNotEmpty`, `Interleaved`, `SplitMono`'],
    ['preview_keep_order', { rules: 'Library' }, 'Rules not understood: invalid type: string "Library", expected a sequence'],
    ['preview_keep_order', { rules: [{ column: 'library', operator: 'Largest' }] },
      'Not columns in this database: library. get_settings lists the columns.'],
    ['get_groups', { rules: [{ column: 'Library' }] }, 'Rules not understood: missing field `operator`'],
    ['propose_keep_order', { reason: 'none' }, 'Propose at least one rule'],
    ['propose_keep_order', { rules: [['Nope', 'Largest', '']] }, 'Not columns in this database: Nope'],
  ];
  for (const [name, args, text] of failures) assert.deepEqual(await call(name, args), { error: true, text }, name);

  // Closing the source drops the stored groups.
  await page.invoke('close_db');
  assert.deepEqual(await call('duplicate_differences'), { error: true, text: noGroups });
  assert.deepEqual(await call('library_profile'), { error: true, text: 'No database is open in Velmara' });
}

runTest(main);

// An assistant session end to end: the SDK's client → `velmara --mcp` → the link → the running
// application with its real page in headless Chromium. The assistant opens a generated
// database, searches it, reads and changes the checks, reads the settings and the summary,
// proposes a Keep Order that the user saves in the page's dialog, and opens the Process window,
// which changes nothing until the user clicks there. Then, with 200,000 rows on screen, it times
// a filtering get_results against a bare tools/call (a name no tool has) in the same run.
// Usage: node assistant_session.mjs <velmara binary> [screenshot folder]
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { openVelmaraPage, skipFirstRunReminder } from '../e2e/drivers.mjs';
import { launchPage, makeHome, onCleanup, runBrowserTest, waitFor } from '../e2e/harness.mjs';
import { writeLibrary } from '../e2e/library.mjs';
import { sanitizerEnv } from '../e2e/sanitizer_reports.mjs';

const count = (dbPath) => Number(execFileSync('sqlite3', [dbPath, 'SELECT COUNT(*) FROM justinmetadata']).toString().trim());

async function connectBridge(binary, home) {
  const env = { HOME: home, VELMARA_WINDOW: 'none', PATH: process.env.PATH ?? '/usr/bin:/bin', ...sanitizerEnv() };
  const transport = new StdioClientTransport({ command: binary, args: ['--mcp'], env, stderr: 'inherit' });
  const client = new Client({ name: 'velmara-test', version: '1.0.0' });
  await client.connect(transport);
  onCleanup(() => client.close());
  return client;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  const databases = join(home, '.config', 'SoundminerV6', 'Databases');
  const library = writeLibrary(databases, { audioFolder: join(home, 'SFX'), groups: 6, records: 60, missing: 0 });
  const marked = library.duplicateGroups.reduce((sum, group) => sum + group.length - 1, 0);

  const { url, page, pageErrors } = await openVelmaraPage(binary, home);
  await skipFirstRunReminder(page);
  const ready = page.waitForRequest((request) => request.url().endsWith('/invoke/mcp_window_ready'));
  await launchPage(page, url);
  await ready;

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

  assert.deepEqual(await answer('open_database', { path: library.dbPath }), { opened: library.name, records: library.records });
  const searched = await answer('run_search', { type: 'duplicates' });
  assert.equal(searched.finished, true);
  assert.equal(searched.found_results, true);
  assert.equal(searched.groups, library.duplicateGroups.length);
  assert.equal(searched.marked_for_processing, marked);
  assert.equal(searched.by_reason[0].reason, 'Duplicates');
  await page.getByText(`${marked} marked for processing`).waitFor();

  const markedRows = await answer('get_results', { reason: 'Duplicates', marked: true, limit: 500 });
  assert.equal(markedRows.total, marked);
  assert.equal(markedRows.records.length, Math.min(marked, 100));
  assert.ok(markedRows.records.every((row) => row.marked && typeof row.why === 'string' && row.path.startsWith(home)), JSON.stringify(markedRows.records[0]));
  const spared = markedRows.records[0].recid;
  assert.deepEqual(await answer('set_checked', { recids: [spared], checked: false }), { changed: 1, marked_for_processing: marked - 1 });
  await page.getByText(`${marked - 1} marked for processing`).waitFor();
  const kept = await answer('get_results', { marked: false });
  const lastCopy = await answer('set_checked', { recids: kept.records.map((row) => row.recid), checked: true });
  assert.equal(lastCopy.changed, 1, 'the spared row is marked again, each group keeps a copy');
  assert.equal(lastCopy.not_marked.last_copy_kept_in_groups, library.duplicateGroups.length);
  const updated = await answer('update_results', {});
  assert.equal(updated.updated, true);
  assert.equal(updated.hand_checks, 'kept');
  assert.equal(updated.marked_for_processing, marked);

  const settings = await answer('get_settings');
  assert.deepEqual(settings.match_criteria, ['Filename', 'Channels', 'Duration']);
  assert.equal(settings.database, library.name);
  const summary = await answer('results_summary');
  assert.equal(summary.records, library.records);
  assert.equal(summary.groups, library.duplicateGroups.length);
  assert.equal(summary.keep_order_changed_since_search, false);

  // The proposal waits for the user's answer in the page's dialog.
  const rules = [{ column: 'Description', operator: 'IsNotEmpty', variable: '' }];
  const proposal = answer('propose_keep_order', { rules, reason: 'Keep the described copies.' });
  const dialog = page.getByRole('dialog', { name: 'New Keep Order' });
  await dialog.waitFor();
  const shown = await dialog.textContent();
  assert.ok(shown.includes('⚠️ Removes these 15 rules of yours:') && shown.includes('Keep the described copies.'), shown);
  await page.screenshot({ path: join(outputs, 'proposal.png') });
  await dialog.getByRole('button', { name: 'Save & Update Results' }).click();
  // The re-rank asks about the hand checks, as the Update Results button does.
  const handChecks = page.getByRole('dialog', { name: 'Update Results' });
  await handChecks.waitFor();
  await handChecks.getByRole('button', { name: 'Keep My Choices' }).click();
  assert.deepEqual(await proposal, { choice: 'saved_and_updated', saved: true });
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('preferencesInfo')).preservation_order);
  assert.deepEqual(stored, rules);

  // The Process window opens; only the user's click there processes.
  const opened = await answer('open_process_window');
  assert.equal(opened.opened, true);
  const toRemove = opened.marked_for_processing;
  assert.ok(toRemove > 0 && toRemove <= marked, JSON.stringify(opened));
  const popup = page.getByRole('dialog', { name: 'Process Records' });
  await popup.waitFor();
  await page.screenshot({ path: join(outputs, 'process-window.png') });
  const copyPath = join(databases, `${library.name}_thinned.sqlite`);
  assert.equal(count(library.dbPath), library.records, 'nothing removed before the click');
  assert.equal(existsSync(copyPath), false, 'no copy made before the click');
  await popup.getByRole('button', { name: `Remove ${toRemove} records` }).click();
  await page.getByRole('dialog').filter({ hasText: `Remove ${toRemove} record(s)` }).getByRole('button', { name: 'Process' }).click();
  // The run says what it did, then opens its copy; the copy is read only then (it is locked while written).
  const outcome = page.getByRole('dialog').filter({ hasText: `${toRemove} records removed` });
  await outcome.waitFor();
  await outcome.getByRole('button', { name: 'OK' }).click();
  await waitFor(async () => (await page.evaluate(() => JSON.parse(localStorage.getItem('database'))?.url)) === `sqlite://${copyPath}`, 'the copy to open');
  assert.equal(count(copyPath), library.records - toRemove, 'the copy lost the removed records');
  assert.equal(count(library.dbPath), library.records, 'the original stays as it was');
  await page.screenshot({ path: join(outputs, 'processed.png') });

  // A database with a column Velmara 1.x added: the assistant is told, offers the clean-up, and
  // the user removes it in the page's dialogs.
  const old = writeLibrary(databases, { name: 'Old', audioFolder: join(home, 'OldSFX'), groups: 2, records: 20, missing: 0 });
  execFileSync('sqlite3', [old.dbPath, 'ALTER TABLE justinmetadata ADD COLUMN _fingerprint BLOB']);
  const openedOld = await answer('open_database', { path: old.dbPath });
  assert.deepEqual(openedOld.velmara_1x_data.columns, ['_fingerprint']);
  const offer = answer('offer_1x_cleanup', {});
  const stale = page.getByRole('dialog', { name: 'Stale Data Found' });
  await stale.filter({ hasText: 'no longer useful' }).waitFor();
  await page.screenshot({ path: join(outputs, 'legacy-offer.png') });
  await stale.getByRole('button', { name: 'Remove from This Database' }).click();
  await stale.filter({ hasText: 'Please ensure Soundminer is fully closed before continuing.' }).getByRole('button', { name: 'Proceed' }).click();
  const removed = page.getByRole('dialog', { name: 'Stale Data Removed' });
  await removed.waitFor();
  await page.screenshot({ path: join(outputs, 'legacy-removed.png') });
  await removed.getByRole('button', { name: 'OK' }).click();
  assert.deepEqual(await offer, { offered: true, removed: true, remaining_columns: [] });
  const columns = execFileSync('sqlite3', [old.dbPath, 'SELECT name FROM pragma_table_info(\'justinmetadata\')']).toString();
  assert.ok(!columns.includes('_fingerprint') && columns.includes('Filename'), columns);
  // File › Remove Velmara 1.x Data… looks through every database of the folder: none is left.
  await page.getByRole('navigation', { name: 'Menu bar' }).getByRole('button', { name: 'File' }).click();
  await page.getByRole('menuitem', { name: 'Remove Velmara 1.x Data…' }).click();
  const none = page.getByRole('dialog', { name: 'No Stale Data Found' });
  await none.filter({ hasText: 'No Velmara 1.x data was found in your Soundminer databases.' }).waitFor();
  await none.getByRole('button', { name: 'OK' }).click();

  // 200,000 rows on screen: get_results filters them through the bridge, the link and the page.
  const rows = 200000;
  await page.evaluate((total) => {
    const groups = [];
    for (let id = 1; id <= total; id += 2) {
      const row = (n, algorithm) => ({
        id: n, path: `/Volumes/Drive${n % 7}/SFX/Folder ${n % 101}`, filename: `Take ${n}.wav`, algorithm,
        channels: '2', bitdepth: '24', samplerate: '48000', duration: '0:01.000', description: '',
      });
      groups.push([row(id, ['Keep']), row(id + 1, ['Basic'])]);
    }
    globalThis.__velmaraResults.setResults(groups, false);
  }, rows);
  const filter = { reason: 'duplicates', drive: 'drive3', path_contains: 'folder 42', limit: 100 };
  const filtered = await answer('get_results', filter);
  assert.ok(filtered.total > 0 && filtered.records.every((row) => row.path.startsWith('/Volumes/Drive3/SFX/Folder 42/')), JSON.stringify(filtered.records[0]));
  const timed = async (runs, work) => {
    const times = [];
    for (let i = 0; i < runs; i++) {
      const start = performance.now();
      await work();
      times.push(performance.now() - start);
    }
    return median(times);
  };
  const bare = await timed(21, async () => assert.equal((await call('no_such_tool')).text, 'No tool named no_such_tool'));
  const filtering = await timed(7, () => answer('get_results', filter));
  const [one, five, fifteen] = loadavg().map((value) => value.toFixed(2));
  console.log(
    `get_results over ${rows.toLocaleString('en-US')} rows: median ${filtering.toFixed(1)} ms; bare tools/call median ${bare.toFixed(1)} ms; ratio ${(filtering / bare).toFixed(1)}x (load average ${one} ${five} ${fifteen}; sanitized build)`,
  );
  assert.deepEqual(pageErrors, []);
  console.log('mcp: an assistant session through the bridge, the link and the real page');
});

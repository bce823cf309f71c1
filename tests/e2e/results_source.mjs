// Results act only on the source they came from, in a real browser against the real back end: two
// databases with the same records (a copy of one file), another program's write lock held with
// the sqlite3 shell. A lock leaves the open database and its results as they were; a confirmation
// answered after a second tab opened the other database removes nothing; saved results come back
// only under their own database, opened first when the user agrees; while a database opens the
// Process popup stays shut ("~", the footer button and the menu entry alike). Every count is read
// back with sqlite3.
// Usage: node results_source.mjs <velmara binary> [screenshot folder]
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync } from 'node:fs';
import { join } from 'node:path';

import { openVelmaraPage, rememberDatabase, searchFrom } from './drivers.mjs';
import { launchPage, makeHome, onCleanup, runBrowserTest, waitFor } from './harness.mjs';
import { schema, writeLibrary } from './library.mjs';

const count = (dbPath) => Number(execFileSync('sqlite3', [dbPath, 'SELECT COUNT(*) FROM justinmetadata']).toString().trim());
// A locked open names the file.
const lockedText = (file) => `${file} is locked by another program (Soundminer?). Try again when it has finished.`;

// Another program's write lock on `dbPath`, held until `release`.
async function holdWriteLock(dbPath) {
  const shell = spawn('sqlite3', [dbPath], { stdio: ['pipe', 'pipe', 'inherit'] });
  onCleanup(() => shell.kill());
  let output = '';
  shell.stdout.on('data', (chunk) => (output += chunk));
  shell.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'held';\n");
  await waitFor(async () => output.includes('held'), 'the sqlite3 shell to hold its lock');
  return async () => {
    const ended = new Promise((resolve) => shell.once('exit', resolve));
    shell.stdin.end('COMMIT;\n.quit\n');
    await ended;
  };
}

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  const databases = join(home, '.config', 'SoundminerV6', 'Databases');
  const library = writeLibrary(databases, { audioFolder: join(home, 'SFX'), groups: 6, records: 60 });
  const otherPath = join(databases, 'Other.sqlite');
  copyFileSync(library.dbPath, otherPath);
  const otherUrl = `sqlite://${otherPath}`;
  const endlessPath = join(databases, 'Endless.sqlite');
  execFileSync('sqlite3', [endlessPath], {
    input: `${schema}
DROP TABLE justinmetadata;
CREATE VIEW justinmetadata AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)
  SELECT i AS rowid, i AS recid, i || '.wav' AS Filename, '/sfx/' || i || '.wav' AS FilePath, '/sfx/' AS Pathname,
         '' AS Duration, 'x' || i AS Description, 2 AS Channels, 24 AS BitDepth, 48000 AS SampleRate FROM n;`,
  });
  const marked = library.duplicateGroups.reduce((sum, group) => sum + group.length - 1, 0);

  const { url, page, browser, pageErrors } = await openVelmaraPage(binary, home);
  await rememberDatabase(page, library);
  await page.addInitScript(
    ({ library, other, endless }) => {
      if (sessionStorage.getItem('velmara-e2e-recent')) return;
      sessionStorage.setItem('velmara-e2e-recent', '1');
      const recent = [{ name: 'Other', url: other }, { name: 'Endless', url: endless }, { name: 'Library', url: library }];
      localStorage.setItem('recentDatabases', JSON.stringify(recent));
    },
    { library: library.url, other: otherUrl, endless: `sqlite://${endlessPath}` },
  );
  await launchPage(page, url);
  await searchFrom(page, 'Duplicates');
  const markedText = page.getByText(`${marked} marked for processing`);
  await markedText.waitFor();
  const bar = page.getByRole('navigation', { name: 'Menu bar' });
  const fileMenu = async (item) => {
    await bar.getByRole('button', { name: 'File' }).click();
    if (['Other', 'Endless', 'Library'].includes(item)) {
      await page.getByRole('menuitem', { name: 'Open Recent' }).hover();
      await page.getByRole('menu', { name: 'Open Recent', exact: true }).getByRole('menuitem', { name: item }).click();
    } else await page.getByRole('menuitem', { name: item }).click();
  };
  const answer = async (text, button) => {
    const dialog = page.getByRole('dialog').filter({ hasText: text });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: button, exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
  };
  const openSource = () => page.evaluate(() => JSON.parse(localStorage.getItem('database') ?? 'null'));
  const rendered = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  const processPopup = page.getByRole('dialog', { name: 'Process Records' });

  await fileMenu('Save Results');
  await answer('Current Results successfully saved!', 'OK');

  // Another database that another program holds locked: once the open gives up, the lock is the
  // answer and Library stays open with its results.
  let release = await holdWriteLock(otherPath);
  await fileMenu('Other');
  await answer(lockedText('Other.sqlite'), 'OK');
  await release();
  assert.equal((await openSource())?.url, library.url, 'Library stays open');
  await markedText.waitFor();

  // A search that meets a lock says so and keeps the source and its rows.
  release = await holdWriteLock(library.dbPath);
  await page.keyboard.press('Control+s');
  const searchWindow = page.getByRole('dialog', { name: 'Search' });
  await searchWindow.getByRole('button', { name: 'Search', exact: true }).click();
  await answer(lockedText('Library.sqlite'), 'OK');
  await release();
  assert.equal((await openSource())?.url, library.url, 'Library stays open after a locked search');
  await markedText.waitFor();
  await page.screenshot({ path: join(outputs, 'locked-search.png') });

  // The confirmation is up when a second tab opens Other: confirming it removes nothing.
  await page.getByRole('button', { name: 'Process Records', exact: true }).click();
  await processPopup.waitFor();
  await processPopup.getByRole('radio', { name: 'Change this database' }).click();
  await processPopup.getByRole('radio', { name: 'Keep' }).click();
  await processPopup.getByRole('button', { name: `Remove ${marked} records` }).click();
  const confirmation = page.getByRole('dialog').filter({ hasText: 'PERMANENTLY REMOVED' });
  await confirmation.waitFor();
  const second = await browser.newPage();
  await second.goto(new URL('/', page.url()).href);
  await second.getByRole('navigation', { name: 'Menu bar' }).getByRole('button', { name: 'File' }).click();
  await second.getByRole('menuitem', { name: 'Open Recent' }).hover();
  await second.getByRole('menu', { name: 'Open Recent', exact: true }).getByRole('menuitem', { name: 'Other' }).click();
  await waitFor(async () => (await openSource())?.url === otherUrl && !(await openSource()).isLoading, 'the second tab to open Other');
  await confirmation.getByRole('button', { name: 'Remove Permanently' }).click();
  await answer('These results are from another database. Search again.', 'OK');
  assert.equal(count(otherPath), library.records, 'Other keeps every record');
  assert.equal(count(library.dbPath), library.records, 'Library keeps every record');
  await second.close();

  // Load Results under Other: their own database is offered first; declined, nothing changes.
  await fileMenu('Load Results');
  await answer("These results came from Library, which isn't open. Open it to show them?", 'Cancel');
  assert.equal((await openSource())?.url, otherUrl, 'Other stays open');
  await fileMenu('Load Results');
  await answer("These results came from Library, which isn't open. Open it to show them?", 'Open Database');
  await waitFor(async () => (await openSource())?.url === library.url && !(await openSource()).isLoading, 'Library to open');
  await markedText.waitFor();
  await page.screenshot({ path: join(outputs, 'loaded.png') });

  // Processed, they leave Library and only Library.
  await page.getByRole('button', { name: 'Process Records', exact: true }).click();
  await processPopup.waitFor();
  await processPopup.getByRole('radio', { name: 'Change this database' }).click();
  await processPopup.getByRole('button', { name: `Remove ${marked} records` }).click();
  await page.getByRole('dialog').filter({ hasText: 'PERMANENTLY REMOVED' }).getByRole('button', { name: 'Remove Permanently' }).click();
  await answer(`${marked} records removed.`, 'OK');
  await page.getByText('0 marked for processing').waitFor();
  assert.equal(count(library.dbPath), library.records - marked, 'Library lost the removed records');
  assert.equal(count(otherPath), library.records, 'Other is untouched');

  // While a database opens (Endless counts its endless view up to the count's time limit) the
  // popup can't be opened: not by its button, "~" or the menu entry.
  await fileMenu('Endless');
  await waitFor(async () => (await openSource())?.isLoading === true, 'Endless to start opening');
  assert.equal(await page.getByRole('button', { name: 'Process Records', exact: true }).isDisabled(), true, 'the footer button is off while a source opens');
  await page.keyboard.press('~');
  await bar.getByRole('button', { name: 'Search' }).click();
  assert.equal(await page.getByRole('menuitem', { name: /^Process Records…/ }).isDisabled(), true, 'the menu entry is off while a source opens');
  await page.keyboard.press('Escape');
  await rendered();
  assert.equal(await processPopup.count(), 0, 'no Process popup while a source opens');
  assert.equal((await openSource())?.isLoading, true, 'the checks ran while Endless was opening');
  await page.screenshot({ path: join(outputs, 'opening.png') });
  assert.deepEqual(pageErrors, []);
  console.log('e2e: results act only on their own source; a lock is an answer');
});

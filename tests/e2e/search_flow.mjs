// The main window's search road in a real browser against the real back end: open a Soundminer
// database through the in-page chooser, run a Duplicates search and see its results, cancel a
// search on a large database, and re-open a database from the recent list.
// Usage: node search_flow.mjs <velmara binary> [screenshot folder]
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { openVelmaraPage } from './drivers.mjs';
import { launchPage, makeHome, runBrowserTest, waitFor } from './harness.mjs';
import { writeLargeLibrary, writeLibrary } from './library.mjs';

const reminder = 'Please be sure to back up your Databases and Audio Files before using this application.';

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  // Soundminer's databases folder on Linux: where the chooser starts.
  const databases = join(home, '.config', 'SoundminerV6', 'Databases');
  const library = writeLibrary(databases, { audioFolder: join(home, 'SFX') });
  const large = writeLargeLibrary(databases, { records: 200000 });
  const marked = library.duplicateGroups.reduce((sum, group) => sum + group.length - 1, 0);

  const { url, page, pageErrors } = await openVelmaraPage(binary, home);
  await launchPage(page, url);
  await page.getByText(reminder).waitFor();
  await page.getByRole('button', { name: 'OK' }).click();

  // The Search window is open at start; Escape shows the empty main window.
  const searchWindow = page.getByRole('dialog', { name: 'Search' });
  await searchWindow.waitFor();
  await page.keyboard.press('Escape');
  await searchWindow.waitFor({ state: 'detached' });
  const sourceButton = page.getByRole('button', { name: /Select Database or Folder/ });
  await sourceButton.waitFor();
  await page.screenshot({ path: join(outputs, 'main-empty.png') });
  await page.getByRole('main').getByRole('button', { name: 'Search', exact: true }).click();
  await searchWindow.waitFor();
  await page.screenshot({ path: join(outputs, 'search-window.png') });

  // Open the database through the in-page chooser, which starts in the databases folder.
  async function openThroughChooser(fileName) {
    await page.getByTitle('Choose a Soundminer database or folders to search').click();
    const chooser = page.getByRole('dialog', { name: 'Choose a Soundminer database or folders to search' });
    await chooser.waitFor();
    await chooser.getByRole('option', { name: new RegExp(fileName.replace('.', '\\.')) }).click();
    return chooser;
  }
  const chooser = await openThroughChooser('Library.sqlite');
  await page.screenshot({ path: join(outputs, 'chooser.png') });
  await chooser.getByRole('button', { name: 'Choose', exact: true }).click();
  await page.getByText(`${library.records} records`).waitFor();
  await searchWindow.waitFor();

  // A Duplicates search: the status view, then the results.
  await searchWindow.getByRole('button', { name: 'Duplicates' }).click();
  await searchWindow.getByRole('button', { name: 'Search', exact: true }).click();
  await page.getByText(`${marked} marked for processing`).waitFor();
  await page.screenshot({ path: join(outputs, 'results.png') });
  const recent = await page.evaluate(() => JSON.parse(localStorage.getItem('recentDatabases')));
  assert.deepEqual(recent, [{ name: 'Library', url: library.url }]);

  // A search on a large database runs long enough to be cancelled; it ends silently.
  await openThroughChooser('Large.sqlite');
  await page.getByRole('dialog', { name: 'Choose a Soundminer database or folders to search' }).getByRole('button', { name: 'Choose', exact: true }).click();
  await page.getByText(`${large.records.toLocaleString('en-US')} records`).waitFor();
  await searchWindow.getByRole('button', { name: 'Search', exact: true }).click();
  const status = page.getByRole('region', { name: 'Search progress' });
  await status.waitFor();
  await waitFor(async () => !/Initializing/.test(await status.innerText()), 'the search to report its first stage');
  await page.screenshot({ path: join(outputs, 'running.png') });
  await status.getByRole('button', { name: 'Cancel' }).click();
  await status.waitFor({ state: 'detached' });
  assert.equal(await page.getByRole('dialog').count(), 0, 'a cancelled search shows no message');
  assert.equal(await page.getByText('marked for processing').count(), 0, 'the results area is empty after a cancel');
  await page.getByText('Press Search or Ctrl+S to set up a search.').waitFor();
  assert.equal(await searchWindow.count(), 0, 'the Search window stays closed after a cancel');

  // The recent list holds both, newest first; re-opening Library from it brings its records back.
  const both = await page.evaluate(() => JSON.parse(localStorage.getItem('recentDatabases')).map((entry) => entry.name));
  assert.deepEqual(both, ['Large', 'Library']);
  const bar = page.getByRole('navigation', { name: 'Menu bar' });
  await bar.getByRole('button', { name: 'File' }).click();
  await page.getByRole('menuitem', { name: 'Open Recent' }).hover();
  await page.getByRole('menu', { name: 'Open Recent', exact: true }).getByRole('menuitem', { name: 'Library' }).click();
  await page.getByText(`${library.records} records`).waitFor();
  await searchWindow.getByRole('button', { name: 'Search', exact: true }).click();
  // This search first waits for the cancelled one to let go of the large database.
  await page.getByText(`${marked} marked for processing`).waitFor({ timeout: 180000 });
  assert.deepEqual(pageErrors, []);
  console.log('e2e: source chooser, Duplicates search, cancel and recent list');
});

// The page's finished edges in a real browser against the real back end: a permanent change is
// never one Return away (Delete and Replace Metadata open on Cancel; Tab reaches the go button),
// a database moved away or a copy name already taken is said before the question, rows of an
// opening that is gone (opened again, closed, or opened again in another tab) leave the screen, a
// name cut in the middle keeps its spaces, the Metadata footer fits a 1000 × 700 window, and F5
// reloads the window (the key the recovery advice names).
// Usage: node finished_edges.mjs <velmara binary> [screenshot folder]
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, renameSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { openVelmaraPage, rememberDatabase, searchFrom } from './drivers.mjs';
import { launchPage, makeHome, runBrowserTest, waitFor } from './harness.mjs';
import { writeLibrary } from './library.mjs';

const count = (dbPath, where = '1') =>
  Number(execFileSync('sqlite3', ['-cmd', '.timeout 60000', dbPath, `SELECT COUNT(*) FROM justinmetadata WHERE ${where}`]).toString().trim());

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  const databases = join(home, '.config', 'SoundminerV6', 'Databases');
  const library = writeLibrary(databases, { audioFolder: join(home, 'SFX'), groups: 6, records: 60 });
  const marked = library.duplicateGroups.reduce((sum, group) => sum + group.length - 1, 0);
  const onDisk = library.wavPaths.filter((path) => existsSync(path));

  const { url, page, browser, pageErrors } = await openVelmaraPage(binary, home);
  await rememberDatabase(page, library);
  await launchPage(page, url);
  const bar = page.getByRole('navigation', { name: 'Menu bar' });
  const fileMenu = async (item) => {
    await bar.getByRole('button', { name: 'File' }).click();
    if (item === 'Library') {
      await page.getByRole('menuitem', { name: 'Open Recent' }).hover();
      await page.getByRole('menu', { name: 'Open Recent', exact: true }).getByRole('menuitem', { name: 'Library' }).click();
    } else await page.getByRole('menuitem', { name: item }).click();
  };
  const dialog = (text) => page.getByRole('dialog').filter({ hasText: text });
  const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
  const dataRows = page.locator('[role="grid"] [role="row"][data-index]');
  const markedText = page.getByText(`${marked} marked for processing`);
  const openSource = () => page.evaluate(() => JSON.parse(localStorage.getItem('database') ?? 'null'));
  const search = async () => {
    if (!(await page.getByRole('dialog', { name: 'Search' }).isVisible())) await page.keyboard.press('Control+s');
    await searchFrom(page, 'Duplicates');
    await markedText.waitFor();
  };
  const processPopup = page.getByRole('dialog', { name: 'Process Records' });
  const startProcessing = async (database, files) => {
    // A question answered No leaves the popup up.
    if (!(await processPopup.isVisible())) await page.getByRole('button', { name: 'Process Records', exact: true }).click();
    await processPopup.waitFor();
    await processPopup.getByRole('radio', { name: database }).click();
    await processPopup.getByRole('radio', { name: files }).click();
    await processPopup.getByRole('button', { name: `Remove ${marked} records` }).click();
  };
  await search();

  // Deleting files: the question opens on Cancel and Return cancels; Tab reaches the go button.
  await startProcessing('Save to a copy', 'Delete');
  const deleting = dialog('WILL BE PERMANENTLY DELETED');
  await deleting.waitFor();
  assert.equal(await focused(), 'Cancel', 'a permanent delete opens on Cancel');
  await page.screenshot({ path: join(outputs, 'delete-question.png') });
  await page.keyboard.press('Enter');
  await deleting.waitFor({ state: 'detached' });
  assert.ok(onDisk.every((path) => existsSync(path)), 'Return deleted nothing');
  assert.ok(!existsSync(join(databases, 'Library_thinned.sqlite')), 'Return made no copy');
  await startProcessing('Save to a copy', 'Delete');
  await deleting.waitFor();
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Delete Permanently', 'the keyboard reaches the go button');
  await page.keyboard.press('Escape');
  await deleting.waitFor({ state: 'detached' });

  // A copy name that is taken, and a database moved away, are said before anything is asked.
  const copyPath = join(databases, 'Library_thinned.sqlite');
  copyFileSync(library.dbPath, copyPath);
  await startProcessing('Save to a copy', 'Trash');
  const taken = dialog('A copy named Library_thinned.sqlite already exists: choose another name or remove it.');
  await taken.waitFor();
  assert.equal(await dialog('their audio files are').count(), 0, 'no question before the refusal');
  await taken.getByRole('button', { name: 'OK' }).click();
  rmSync(copyPath);
  const moved = join(home, 'Library moved.sqlite');
  renameSync(library.dbPath, moved);
  await startProcessing('Change this database', 'Keep');
  const gone = dialog('This database was moved or deleted since it was opened.');
  await gone.waitFor();
  await page.screenshot({ path: join(outputs, 'database-gone.png') });
  await gone.getByRole('button', { name: 'OK' }).click();
  renameSync(moved, library.dbPath);
  assert.equal(count(library.dbPath), library.records, 'nothing was removed');

  // Rows of an opening that is gone leave the screen: the same database opened again...
  await fileMenu('Library');
  await waitFor(async () => (await dataRows.count()) === 0, 'the rows to go when Library opens again');
  assert.equal(await markedText.count(), 0);
  // ...the database closed...
  await search();
  await fileMenu('Close Database');
  await waitFor(async () => (await dataRows.count()) === 0, 'the rows to go when Library closes');
  await page.getByText('Select Database or Folder').waitFor();
  assert.equal(await page.getByText(/marked for processing/).count(), 0, 'nothing reads as marked after Close');
  await page.screenshot({ path: join(outputs, 'closed.png') });
  // ...or opened again in another tab.
  await fileMenu('Library');
  await search();
  const second = await browser.newPage();
  await second.goto(new URL('/', page.url()).href);
  const before = (await openSource()).openId;
  await second.getByRole('navigation', { name: 'Menu bar' }).getByRole('button', { name: 'File' }).click();
  await second.getByRole('menuitem', { name: 'Open Recent' }).hover();
  await second.getByRole('menu', { name: 'Open Recent', exact: true }).getByRole('menuitem', { name: 'Library' }).click();
  await waitFor(async () => {
    const source = await openSource();
    return source && !source.isLoading && source.openId !== before;
  }, 'the second tab to open Library again');
  await waitFor(async () => (await dataRows.count()) === 0, "the first tab's rows to go");
  await second.close();

  // A name cut in the middle keeps the space the cut falls on.
  await search();
  const name = 'Café Ambience Århus.wav';
  await page.evaluate((filename) => {
    const open = JSON.parse(localStorage.getItem('database'));
    const row = (id, algorithm) => ({ id, path: '/SFX/Ambience', filename, algorithm, channels: 2, bitdepth: 24, samplerate: 48000, duration: '0:05.000', description: '' });
    globalThis.__velmaraResults.replaceGroups([[row(9001, ['Keep']), row(9002, ['Basic'])]], { url: open.url, open: open.openId });
  }, name);
  const cut = dataRows.first().locator('.middle-cut');
  await cut.waitFor();
  // innerText is the text as drawn: a blank the layout drops is not in it.
  assert.equal(await cut.evaluate((cell) => [...cell.children].map((part) => part.innerText).join('')), name, 'every character of the name is drawn');

  // The Metadata footer at 1000 × 700 and the largest text size: every field inside the window,
  // none under the go button.
  await page.setViewportSize({ width: 1000, height: 700 });
  await page.evaluate(() => {
    const prefs = JSON.parse(localStorage.getItem('preferencesInfo'));
    localStorage.setItem('preferencesInfo', JSON.stringify({ ...prefs, fontSize: 20 }));
  });
  await page.reload();
  const searchWindow = page.getByRole('dialog', { name: 'Search' });
  await searchWindow.waitFor();
  await searchWindow.getByRole('button', { name: 'Metadata' }).click();
  await searchWindow.getByPlaceholder('Text to find').fill('Tone 01');
  await searchWindow.getByRole('button', { name: 'Search', exact: true }).click();
  await waitFor(async () => (await dataRows.count()) === 2, 'the two Tone 01 records');
  const footer = page.locator('footer.footer');
  await footer.getByPlaceholder('Nothing (removes the text)').fill('Tone 1');
  const boxes = await footer.evaluate((element) => {
    const box = (node) => node.getBoundingClientRect().toJSON();
    const fields = [...element.querySelectorAll('.fields input, .fields select, .fields .toggle')].map(box);
    const go = [...element.querySelectorAll('button')].find((button) => button.textContent.trim() === 'Replace Metadata');
    return { footer: box(element), fields, go: box(go), width: innerWidth, height: innerHeight };
  });
  await page.screenshot({ path: join(outputs, 'metadata-footer-1000.png') });
  assert.equal(boxes.fields.length, 4, 'Find, In, Case sensitive and Replace with');
  for (const field of boxes.fields) {
    assert.ok(field.left >= boxes.footer.left && field.right <= boxes.footer.right && field.bottom <= boxes.height, `a field inside the footer: ${JSON.stringify(field)}`);
    assert.ok(field.top >= boxes.footer.top && field.bottom <= boxes.footer.bottom, `a field within the footer's height: ${JSON.stringify(field)}`);
    assert.ok(field.right <= boxes.go.left || field.bottom <= boxes.go.top || field.top >= boxes.go.bottom, 'no field under the go button');
  }

  // Replace Metadata: Return cancels; Tab and Return replace.
  const replaceChecked = async () => {
    await footer.getByRole('button', { name: 'Replace Metadata' }).click();
    await page.getByRole('dialog', { name: 'Replace Metadata' }).getByRole('button', { name: /^Replace in 2 records$/ }).click();
  };
  await replaceChecked();
  const replacing = dialog('WILL BE CHANGED PERMANENTLY');
  await replacing.waitFor();
  assert.equal(await focused(), 'Cancel', 'Replace Metadata opens on Cancel');
  await page.keyboard.press('Enter');
  await replacing.waitFor({ state: 'detached' });
  assert.equal(count(library.dbPath, "Filename LIKE 'Tone 1 %'"), 0, 'Return replaced nothing');
  await replaceChecked();
  await replacing.waitFor();
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Replace Permanently');
  await page.keyboard.press('Enter');
  await waitFor(async () => count(library.dbPath, "FilePath LIKE '%Tone 1 %'") === 2, 'the keyboard to replace');
  await page.getByText(/Last run: Replace “Tone 01” with “Tone 1” in FilePath: 2 records changed/).waitFor();
  await page.screenshot({ path: join(outputs, 'replaced-1000.png') });

  // F5 reloads the window.
  await page.evaluate(() => (globalThis.__beforeReload = true));
  await page.keyboard.press('F5');
  await waitFor(async () => (await page.evaluate(() => globalThis.__beforeReload !== true).catch(() => false)), 'F5 to reload the window');
  await page.getByRole('navigation', { name: 'Menu bar' }).waitFor();
  assert.deepEqual(pageErrors, []);
  console.log('e2e: no destructive default, refusals before the question, no dead rows, names and footer that fit');
});

// The Preferences window in a real browser: every page opened through "?page=" (and one through
// "preferences-page"), a Keep Order rule added and dragged there and picked up by the main
// window, a preset loaded in both windows, and the saved audio data exported and imported from
// the Saved Audio Data page with its progress bar.
// Usage: node preferences.mjs <velmara binary> [folder for screenshots]
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { openVelmaraPage, recordPageErrors } from './drivers.mjs';
import { emitFrom, launchPage, makeHome, runBrowserTest, startVelmara, waitFor } from './harness.mjs';

const pageIds = [
  'matchCriteria',
  'preservationOrder',
  'safeFolders',
  'audiosuiteTags',
  'processing',
  'audioData',
  'colors',
  'hotkeys',
];
const reminder = 'Please be sure to back up your Databases and Audio Files before using this application.';
const storedFiles = 12000;

function sqlite(file, sql) {
  return execFileSync('sqlite3', [file, sql], { encoding: 'utf8' }).trim();
}

// Rows with 8 KB fingerprints, so a transfer runs long enough to show its progress.
function fillStore(file, prefix) {
  sqlite(
    file,
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${storedFiles})
     INSERT INTO files (path, size, mtime_ns, dual_mono, fingerprint, fingerprint_version)
     SELECT '${prefix}/Take ' || i || '.wav', 1000 + i, i, i % 2, randomblob(8192), 1 FROM n;`,
  );
}

// Waits a moment for the bar to move, so the screenshot shows a transfer under way; a transfer
// that ends first is fine.
// The transfer row while it shows; a quick transfer can be over, its answer already asked,
// before the row is seen.
async function shootTransfer(page, path, answerText) {
  const row = page.locator('.transfer');
  await row.or(page.getByRole('dialog').filter({ hasText: answerText })).first().waitFor();
  if (!(await row.isVisible())) return;
  await page
    .waitForFunction(() => Number(document.querySelector('.transfer [role=progressbar]')?.getAttribute('aria-valuenow')) > 0, null, { timeout: 3000 })
    .catch(() => undefined);
  await page.screenshot({ path });
}

// Opens a file through the in-page chooser: its folder typed into the location field, then the file.
async function chooseInPage(page, path) {
  const chooser = page.getByRole('dialog');
  const location = chooser.getByRole('textbox', { name: 'Location' });
  await location.fill(path.slice(0, path.lastIndexOf('/')) || '/');
  await location.press('Enter');
  await chooser.getByRole('option', { name: path.slice(path.lastIndexOf('/') + 1) }).click();
  await chooser.getByRole('button', { name: 'Open', exact: true }).click();
}

// Two folders and a file made Always Safe through the page's own choosers.
async function addAlwaysSafe(page, library) {
  const chooser = page.getByRole('dialog');
  await page.getByRole('button', { name: 'Add Folders…' }).click();
  const location = chooser.getByRole('textbox', { name: 'Location' });
  await location.fill(library);
  await location.press('Enter');
  await chooser.getByRole('option', { name: 'Samplers' }).click();
  await chooser.getByRole('option', { name: 'Instruments' }).click({ modifiers: ['Control'] });
  await chooser.getByRole('button', { name: 'Choose Folder', exact: true }).click();
  await page.getByRole('button', { name: 'Add Files…' }).click();
  await chooseInPage(page, `${library}/Keep Me.wav`);
  const entries = page.getByRole('listbox', { name: 'Always Safe folders and files' }).getByRole('option');
  await entries.filter({ hasText: 'Keep Me.wav' }).waitFor();
  assert.deepEqual(await entries.allTextContents().then((texts) => texts.map((t) => t.trim())), [
    `${library}/Samplers`,
    `${library}/Instruments`,
    `${library}/Keep Me.wav`,
  ]);
}

async function answer(page, text, button, shot) {
  const dialog = page.getByRole('dialog').filter({ hasText: text });
  await dialog.waitFor();
  if (shot) await page.screenshot({ path: shot });
  await dialog.getByRole('button', { name: button, exact: true }).click();
}

runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  const store = join(home, '.local', 'share', 'Velmara', 'velmara.sqlite');

  // A first run creates the store; it is then filled while velmara is stopped, and a second
  // store with other paths waits to be imported.
  const first = startVelmara(binary, home);
  await first.url;
  await waitFor(() => existsSync(store), 'the saved audio data file');
  await first.stop();
  fillStore(store, '/Library/SFX');
  const otherFolder = join(home, 'Backup');
  mkdirSync(otherFolder);
  const other = join(otherFolder, 'velmara.sqlite');
  sqlite(store, `VACUUM INTO '${other}'`);
  sqlite(other, "UPDATE files SET path = replace(path, '/Library/SFX', '/Other/SFX')");

  for (const folder of ['Samplers', 'Instruments']) mkdirSync(join(home, 'Library', folder), { recursive: true });
  writeFileSync(join(home, 'Library', 'Keep Me.wav'), '');

  const { url, browser, page: main, pageErrors: errors } = await openVelmaraPage(binary, home, { label: 'main: ' });
  await launchPage(main, url);
  await answer(main, reminder, 'OK');

  // The Preferences window, opened as a browser window.
  const popupOpened = browser.waitForEvent('page');
  await main.evaluate(() => window.open('/preferences?page=matchCriteria', 'preferences', 'width=1050,height=800'));
  const prefs = await popupOpened;
  recordPageErrors(prefs, errors, 'preferences: ');
  await prefs.setViewportSize({ width: 1050, height: 800 });
  const header = prefs.locator('.page-header h1');

  // Every page through "?page=".
  const titles = {
    matchCriteria: 'Fields That Must Match for Files to Count as Duplicates',
    preservationOrder: 'Rules for Choosing Which File to Keep',
    safeFolders: 'Folders and Files That Are Never Touched',
    audiosuiteTags: 'AudioSuite Tags',
    processing: 'Processing Defaults',
    audioData: 'Saved Audio Data',
    colors: 'Appearance',
    hotkeys: 'Shortcuts',
  };
  for (const id of pageIds) {
    await prefs.goto(new URL(`/preferences?page=${id}`, prefs.url()).href);
    await header.filter({ hasText: titles[id] }).waitFor();
    if (id === 'safeFolders') await addAlwaysSafe(prefs, join(home, 'Library'));
    if (id === 'audioData') await prefs.getByText(/files fingerprinted/).waitFor();
    await prefs.screenshot({ path: join(outputs, `page-${id}.png`) });
  }
  await prefs.goto(new URL('/preferences?page=nonsense', prefs.url()).href);
  await header.filter({ hasText: titles.matchCriteria }).waitFor();

  // The main window asks for a page of the open window.
  await emitFrom(main, 'preferences-page', { page: 'preservationOrder' });
  await header.filter({ hasText: titles.preservationOrder }).waitFor();

  // A Keep Order rule added and dragged to the top. The main window writes its own copy of the
  // record back only after it re-read it on "preference-change", so its write proves the event.
  const mainWrites = [];
  main.on('request', (request) => {
    if (request.url().endsWith('/invoke/shell_storage_set')) mainWrites.push(request.postData() ?? '');
  });
  await prefs.getByLabel('Column').selectOption('Description');
  await prefs.getByLabel('Operator').selectOption('Contains');
  await prefs.getByLabel('Value').fill('door');
  await prefs.getByRole('button', { name: 'Add', exact: true }).click();
  const rules = prefs.getByRole('listbox', { name: 'Keep Order rules' }).getByRole('option');
  await rules.filter({ hasText: '17. Description contains `door`' }).waitFor();
  await rules.filter({ hasText: '17. Description contains `door`' }).dragTo(rules.first());
  await rules.first().filter({ hasText: '1. Description contains `door`' }).waitFor();
  await prefs.screenshot({ path: join(outputs, 'keep-order-changed.png') });
  const firstRule = (text) => {
    try {
      const record = JSON.parse(JSON.parse(text).value);
      return record.preservation_order?.[0];
    } catch {
      return undefined;
    }
  };
  await waitFor(
    () => mainWrites.some((text) => firstRule(text)?.variable === 'door'),
    'the main window to take the new Keep Order',
  );

  // A preset loaded in the Preferences window recolours both windows.
  await prefs.getByLabel('Presets', { exact: true }).selectOption('OLVEND');
  const primaryIs = (page, colour) =>
    page.waitForFunction(
      (expected) => getComputedStyle(document.documentElement).getPropertyValue('--primary-bg').trim() === expected,
      colour,
    );
  await primaryIs(prefs, '#000000');
  await primaryIs(main, '#000000');
  await prefs.getByLabel('Presets', { exact: true }).selectOption('Default');
  await primaryIs(main, '#0E1013');

  // Export and import from the Saved Audio Data page.
  await prefs.getByRole('button', { name: 'Saved Audio Data' }).click();
  const holds = prefs.getByText(`${storedFiles.toLocaleString('en-US')} files fingerprinted`);
  await holds.waitFor();
  const progressTexts = [];
  await prefs.exposeFunction('recordProgress', (text) => progressTexts.push(text));
  await prefs.evaluate(() => {
    new MutationObserver(() => {
      const status = document.querySelector('.transfer .status');
      if (status) window.recordProgress(status.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });

  await prefs.getByRole('button', { name: 'Export…' }).click();
  const saveDialog = prefs.getByRole('dialog');
  await saveDialog.getByLabel('File name').fill('velmara.sqlite');
  await saveDialog.getByRole('button', { name: 'Save', exact: true }).click();
  await shootTransfer(prefs, join(outputs, 'export-progress.png'), 'Saved audio data exported to');
  await answer(prefs, 'Saved audio data exported to', 'OK', join(outputs, 'export-done.png'));
  assert.ok(existsSync(join(home, 'velmara.sqlite')), 'the export is where it was saved');
  assert.equal(sqlite(join(home, 'velmara.sqlite'), 'SELECT count(*) FROM files'), String(storedFiles));
  assert.ok(progressTexts.some((text) => / of .*MB/.test(text)), `export progress shown: ${progressTexts}`);

  progressTexts.length = 0;
  await prefs.getByRole('button', { name: 'Import…' }).click();
  await chooseInPage(prefs, other);
  await shootTransfer(prefs, join(outputs, 'import-progress.png'), 'Imported saved audio data for');
  await answer(prefs, `Imported saved audio data for ${storedFiles.toLocaleString('en-US')} files`, 'OK', join(outputs, 'import-done.png'));
  assert.ok(progressTexts.some((text) => /\d+%/.test(text)), `import progress shown: ${progressTexts}`);
  await prefs.getByText(`${(2 * storedFiles).toLocaleString('en-US')} files fingerprinted`).waitFor();
  await prefs.screenshot({ path: join(outputs, 'after-import.png') });

  assert.deepEqual(errors, []);
  console.log('e2e: preferences pages, Keep Order across windows, presets, saved audio data export and import');
});

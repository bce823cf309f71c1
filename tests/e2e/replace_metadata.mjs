// Replace Metadata in a real browser against the real back end: a Metadata search, typing in the
// footer's Find field (one search after the burst), the Before and After highlights, a typing
// search that finds nothing, one row unchecked, the popup and the confirmation, then the
// database read back with the sqlite3 shell: the unchecked record unchanged, the path columns,
// the folder list and the path hashes right.
// Usage: node replace_metadata.mjs <velmara binary> [screenshot folder]
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { openVelmaraPage, rememberDatabase } from './drivers.mjs';
import { launchPage, makeHome, runBrowserTest, waitFor } from './harness.mjs';
import { schema } from './library.mjs';

const rows = (dbPath, sql) => execFileSync('sqlite3', ['-separator', '|', dbPath, sql]).toString().trim().split('\n').filter(Boolean);
const sha1 = (text) => createHash('sha1').update(Buffer.from(text, 'utf8')).digest('hex');

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  const databases = join(home, '.config', 'SoundminerV6', 'Databases');
  mkdirSync(databases, { recursive: true });
  const dbPath = join(databases, 'Library.sqlite');
  const records = [
    ['/SFX/Rain/', 'Rain Heavy.wav', 'Rain on a tin roof'],
    ['/SFX/Rain/', 'Drops.wav', 'Drops'],
    ['/SFX/Rain/', 'Roof.wav', 'Roof'],
    ['/SFX/Dry/', 'Wind.wav', 'Wind'],
  ];
  const inserts = records
    .map(([folder, name, description]) =>
      `INSERT INTO justinmetadata (Filename, Pathname, FilePath, Description, Duration, Channels, SampleRate, BitDepth) VALUES ('${name}', '${folder}', '${folder}${name}', '${description}', '0:01.000', 2, 48000, 24);`)
    .join('\n');
  execFileSync('sqlite3', [dbPath], {
    input: `${schema}\n${inserts}\nINSERT INTO justinrdb_Pathname (Pathname) VALUES ('/SFX/Rain/'), ('/SFX/Dry/');`,
  });

  const { url, page, pageErrors } = await openVelmaraPage(binary, home);
  const searches = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/invoke/find_metadata')) searches.push(JSON.parse(request.postData() ?? '{}').find);
  });
  await rememberDatabase(page, { url: `sqlite://${dbPath}`, name: 'Library' });
  await launchPage(page, url);

  // A first search from the Search window, for "Rai" in FilePath.
  const searchWindow = page.getByRole('dialog', { name: 'Search' });
  await searchWindow.waitFor();
  await searchWindow.getByRole('button', { name: 'Metadata' }).click();
  await searchWindow.getByPlaceholder('Text to find').fill('Rai');
  await searchWindow.getByRole('button', { name: 'Search', exact: true }).click();
  const grid = page.locator('[role="grid"]');
  const dataRows = grid.locator('[role="row"][data-index]');
  await waitFor(async () => (await dataRows.count()) === 3, 'the three Rain records');
  assert.deepEqual(searches, ['Rai']);

  // Typing in the footer's Find field: one search once the burst is over.
  const find = page.locator('footer').getByPlaceholder('Text to find');
  await find.click();
  await find.press('End');
  await find.pressSequentially('n', { delay: 40 });
  await find.press('Backspace');
  await find.pressSequentially('n', { delay: 40 });
  await page.locator('footer').getByPlaceholder('Nothing (removes the text)').fill('Storm');
  await waitFor(async () => searches.length === 2, 'the search after typing');
  assert.deepEqual(searches, ['Rai', 'Rain'], 'one search for the whole burst');

  // Before and After: every match highlighted, the replacement shown.
  const heavy = dataRows.filter({ hasText: 'Rain Heavy.wav' }).first();
  await waitFor(async () => (await heavy.locator('mark').allTextContents()).join(',') === 'Rain,Rain,Storm,Storm', 'the highlights');
  await page.screenshot({ path: join(outputs, 'metadata-view.png') });

  // A typing search that finds nothing says so and keeps the fields; taking the key back returns the rows.
  await find.press('End');
  await find.pressSequentially('x');
  await page.getByText('No records contain “Rainx”.').waitFor();
  await page.screenshot({ path: join(outputs, 'metadata-none.png') });
  await find.press('Backspace');
  await waitFor(async () => (await dataRows.count()) === 3, 'the rows of “Rain” again');

  // Leave Roof.wav as it is, then replace in the other two.
  const roof = dataRows.filter({ hasText: 'Roof.wav' }).first();
  await roof.locator('.cell.checkbox button, [role="gridcell"] button').first().click();
  await page.locator('footer').getByRole('button', { name: 'Replace Metadata' }).click();
  const popup = page.getByRole('dialog', { name: 'Replace Metadata' });
  await popup.waitFor();
  await popup.getByText('Replace “Rain” with “Storm” in FilePath').waitFor();
  await popup.getByText('Changes the 2 records checked, in any case. Uncheck any to leave them as they are.').waitFor();
  assert.equal(await popup.getByRole('switch', { name: 'Mark changed records dirty' }).getAttribute('aria-checked'), 'true');
  await page.screenshot({ path: join(outputs, 'replace-popup.png') });
  await popup.getByRole('button', { name: 'Replace in 2 records' }).click();
  const confirmation = page.getByRole('dialog').filter({ hasText: 'There\'s no undo and no safety copy for metadata changes.' });
  await confirmation.waitFor();
  await confirmation.getByText('Replace “Rain” with “Storm” in FilePath in 2 records.').waitFor();
  await page.screenshot({ path: join(outputs, 'replace-confirm.png') });
  await confirmation.getByRole('button', { name: 'Replace Permanently' }).click();

  // The table empties and Find is cleared.
  await page.getByText('Press Search or Ctrl+S to set up a search.').waitFor();
  assert.equal(await dataRows.count(), 0);
  await page.screenshot({ path: join(outputs, 'after-replace.png') });

  // The database as the sqlite3 shell reads it.
  assert.deepEqual(rows(dbPath, 'SELECT FilePath, Filename, Pathname, _Dirty, _FilePathHash FROM justinmetadata ORDER BY recid'), [
    `/SFX/Storm/Storm Heavy.wav|Storm Heavy.wav|/SFX/Storm/|1|${sha1('/SFX/Storm/Storm Heavy.wav')}`,
    `/SFX/Storm/Drops.wav|Drops.wav|/SFX/Storm/|1|${sha1('/SFX/Storm/Drops.wav')}`,
    '/SFX/Rain/Roof.wav|Roof.wav|/SFX/Rain/|0|',
    '/SFX/Dry/Wind.wav|Wind.wav|/SFX/Dry/|0|',
  ]);
  assert.deepEqual(rows(dbPath, 'SELECT Pathname FROM justinrdb_Pathname ORDER BY Pathname'), ['/SFX/Dry/', '/SFX/Rain/', '/SFX/Storm/'], 'Roof.wav still holds /SFX/Rain/');

  // A new search shows the new values.
  await page.keyboard.press('Control+s');
  await searchWindow.waitFor();
  await searchWindow.getByPlaceholder('Text to find').fill('Storm');
  await searchWindow.getByRole('button', { name: 'Search', exact: true }).click();
  await waitFor(async () => (await dataRows.count()) === 2, 'the two changed records');
  await dataRows.filter({ hasText: 'Storm Heavy.wav' }).first().waitFor();
  await page.setViewportSize({ width: 1000, height: 700 });
  await page.locator('footer').getByRole('button', { name: 'Replace Metadata' }).click();
  await popup.waitFor();
  await page.screenshot({ path: join(outputs, 'replace-popup-small.png') });
  await popup.getByRole('button', { name: 'Cancel' }).click();
  await page.screenshot({ path: join(outputs, 'metadata-view-small.png') });
  assert.deepEqual(pageErrors, []);
});

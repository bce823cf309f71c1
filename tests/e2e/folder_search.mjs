// A folder search in a real browser against the real back end: pick two folders in the in-page
// chooser and run Duplicates on them. The hidden folder's copy and the third folder's are not
// searched, so exactly one copy is marked.
// Usage: node folder_search.mjs <velmara binary> [screenshot folder]
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { openVelmaraPage } from './drivers.mjs';
import { launchPage, makeHome, runBrowserTest } from './harness.mjs';
import { wavBytes } from './library.mjs';

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  const sfx = join(home, 'SFX');
  const write = (relative, options) => {
    const path = join(sfx, relative);
    mkdirSync(join(path, '..'), { recursive: true });
    writeFileSync(path, wavBytes(options));
  };
  write('Foley/Door.wav', { seconds: 0.5, frequency: 300 });
  write('Foley/Wind.wav', { seconds: 0.75, frequency: 500 });
  write('Foley/Rain.L.wav', { seconds: 0.25, channels: 1 });
  write('Foley/Rain.R.wav', { seconds: 0.25, channels: 1 });
  write('Ambience/Door.wav', { seconds: 0.5, frequency: 300 });
  write('Ambience/.cache/Door.wav', { seconds: 0.5, frequency: 300 });
  write('Elsewhere/Door.wav', { seconds: 0.5, frequency: 300 });

  const { url, page, pageErrors } = await openVelmaraPage(binary, home);
  await launchPage(page, url);
  await page.getByRole('button', { name: 'OK' }).click();
  const searchWindow = page.getByRole('dialog', { name: 'Search' });
  await searchWindow.waitFor();

  await page.getByTitle('Choose a Soundminer database or folders to search').click();
  const chooser = page.getByRole('dialog', { name: 'Choose a Soundminer database or folders to search' });
  await chooser.waitFor();
  const location = chooser.getByLabel('Location');
  await location.fill(sfx);
  await location.press('Enter');
  await chooser.getByRole('option', { name: /Foley/ }).click();
  await chooser.getByRole('option', { name: /Ambience/ }).click({ modifiers: ['Control'] });
  await chooser.getByText('2 selected').waitFor();
  await page.screenshot({ path: join(outputs, 'two-folders.png') });
  await chooser.getByRole('button', { name: 'Choose', exact: true }).click();
  await chooser.waitFor({ state: 'detached' });
  const folders = await page.evaluate(() => JSON.parse(localStorage.getItem('SearchFolders')));
  assert.deepEqual(folders, [join(sfx, 'Foley'), join(sfx, 'Ambience')]);

  await searchWindow.getByRole('button', { name: 'Duplicates' }).click();
  await searchWindow.getByRole('button', { name: 'Search', exact: true }).click();
  await page.getByText('1 marked for processing').waitFor();
  await page.screenshot({ path: join(outputs, 'folder-results.png') });
  assert.deepEqual(pageErrors, []);
  console.log('e2e: two folders chosen in the page, Duplicates over them');
});

// The main window as a user meets it, in headless Chromium at 1400 × 900 and 1000 × 700: the
// Search window as a modal (focus, Tab, Escape, a Cleanup with nothing ticked), menus that give
// the focus back, the library's record count, the results table's columns (tooltips, paths cut
// at the start, SR and widths at two text sizes, aria attributes), a clicked row taking the
// focus, the in-page chooser (a typed path while the start listing arrives, a folder that does
// not exist, a typed file, a missing Databases folder), the update offer from a local stand-in of
// the update host, and no missing file (the favicon). Screenshots of each state go to the folder.
// Usage: node main_window.mjs <velmara binary> [screenshot folder]
import assert from 'node:assert/strict';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { openVelmaraPage, rememberDatabase } from './drivers.mjs';
import { launchPage, makeHome, runBrowserTest, startUpdateStub, waitFor } from './harness.mjs';
import { writeLibrary } from './library.mjs';

// Groups of two copies with long names and paths that differ only in their last folder.
function makeGroups(count) {
  const groups = [];
  for (let g = 0; g < count; g++) {
    groups.push(
      [0, 1].map((c) => ({
        id: g * 2 + c + 1,
        path: `/media/sfx/Libraries/Field Recordings 2019/Europe/Coastal Ambiences/Session ${g} take ${c === 0 ? 'Original' : 'Backup Copy'}`,
        filename: `Coastal Ambience Harbour Morning Gulls Distant Waves Long Take ${String(g).padStart(3, '0')}.wav`,
        algorithm: c === 0 ? ['Keep'] : ['Basic'],
        channels: 2,
        bitdepth: 24,
        samplerate: 192000,
        duration: '12:01.250',
        description: c === 0 ? 'Harbour in the morning' : '',
      })),
    );
  }
  return groups;
}

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  const databases = join(home, '.config', 'SoundminerV6', 'Databases');
  const library = writeLibrary(databases, { audioFolder: join(home, 'SFX'), groups: 4 });
  const browseRoot = join(home, 'Browse');
  mkdirSync(join(browseRoot, 'Samplers'), { recursive: true });
  writeFileSync(join(browseRoot, 'Other.sqlite'), '');

  // The update host's stand-in offers a newer version.
  const update = await startUpdateStub({ latest: '9.9.0', changes: ['Faster searches'] });
  const { url, page, pageErrors: problems } = await openVelmaraPage(binary, home, { update, label: 'page error: ' });
  // Commands answer their failures with 400 (the refused source below); files must all be found.
  page.on('response', (response) => response.status() >= 400 && !response.url().includes('/invoke/') && problems.push(`${response.status()} ${response.url()}`));
  // The source record as opening the library stored it.
  await rememberDatabase(page, { url: library.url, name: library.name, size: library.records });
  await launchPage(page, url);
  const shot = (name) => page.screenshot({ path: join(outputs, name) });
  const focusedIn = (selector) => page.evaluate((s) => Boolean(document.activeElement?.closest(s)), selector);

  // The Search window takes the focus and keeps Tab inside.
  const offer = page.getByRole('dialog', { name: 'Version 9.9.0 is available' });
  await offer.getByText('• Faster searches\n\nDownload now?').waitFor();
  assert.deepEqual([...new Set(update.requests)].sort(), ['/changelog.json', '/latest-beta.txt', '/latest.txt']);
  await shot('update-offer.png');
  await offer.getByRole('button', { name: 'Cancel' }).click();
  await offer.waitFor({ state: 'detached' });

  // After the message the Search window has the focus again, and keeps Tab inside.
  const searchWindow = page.getByRole('dialog', { name: 'Search' });
  await searchWindow.waitFor();
  await waitFor(() => focusedIn('[role="dialog"][aria-label="Search"]'), 'the Search window to take the focus');
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
    assert.ok(await focusedIn('[role="dialog"][aria-label="Search"]'), `Tab ${i + 1} stays inside the Search window`);
  }

  // A Cleanup with nothing ticked says what to tick and stays open on Search.
  await searchWindow.getByRole('button', { name: 'Cleanup' }).click();
  for (const name of ['Missing files', 'Shorter than', 'Longer than', 'Name contains']) {
    const toggle = searchWindow.getByRole('switch', { name });
    if ((await toggle.getAttribute('aria-checked')) === 'true') await toggle.click();
  }
  await searchWindow.getByText('Tick Missing files, Shorter than, Longer than or Name contains.').waitFor();
  await searchWindow.getByRole('button', { name: 'Search', exact: true }).click();
  await shot('search-nothing-ticked.png');
  assert.equal(await searchWindow.count(), 1, 'Search with nothing ticked leaves the window open');
  assert.equal(await page.getByRole('region', { name: 'Search progress' }).count(), 0, 'and starts nothing');
  await searchWindow.getByRole('button', { name: 'Duplicates' }).click();
  await page.keyboard.press('Escape');
  await searchWindow.waitFor({ state: 'detached' });

  // A menu used with the mouse gives the focus back: Enter then opens no menu, and Escape
  // reaches the Search window the menu opened.
  const bar = page.getByRole('navigation', { name: 'Menu bar' });
  await bar.getByRole('button', { name: 'View' }).click();
  await page.getByRole('menuitemcheckbox', { name: 'Show Play Column' }).click();
  assert.equal(await focusedIn('nav[aria-label="Menu bar"]'), false, 'the menu bar lets go of the focus');
  await page.keyboard.press('Enter');
  assert.equal(await page.getByRole('menu').count(), 0, 'Enter after a menu opens no menu');
  await bar.getByRole('button', { name: 'Search' }).click();
  await page.getByRole('menuitem', { name: /^Search…/ }).click();
  await searchWindow.waitFor();
  await page.keyboard.press('Escape');
  await searchWindow.waitFor({ state: 'detached' });

  // Results with long names and paths, 192 kHz.
  const groups = makeGroups(30);
  const showResults = async () => {
    await waitFor(() => page.evaluate(() => Boolean(globalThis.__velmaraResults)), 'the results model');
    await page.evaluate((g) => globalThis.__velmaraResults.setResults(g), groups);
    await page.locator('[role="grid"] [role="row"][data-index]').first().waitFor();
  };
  await showResults();
  await page.getByText(`${library.records} records`, { exact: true }).waitFor();
  const grid = page.getByRole('grid', { name: 'Results' });
  const rows = grid.locator('[role="row"][data-index]');
  const firstRow = rows.nth(0);
  const name = groups[0][0].filename;
  assert.equal(await firstRow.locator('.cell.filename').getAttribute('title'), name, 'a cut file name has its tooltip');
  assert.equal(await firstRow.getByRole('checkbox').getAttribute('aria-label'), name, 'the check box is labelled with its file name');
  for (const [column, title] of [['CH', 'Channels'], ['BD', 'Bit depth'], ['SR', 'Sample rate (Hz)']])
    assert.equal(await grid.getByRole('columnheader').filter({ has: page.getByText(column, { exact: true }) }).getAttribute('title'), title);

  // The end of a path, where copies differ, stays in view; the start is cut.
  const pathEnd = await firstRow.locator('.cell.path').evaluate((cell) => {
    const text = cell.firstChild;
    const range = document.createRange();
    range.setStart(text, text.length - 1);
    range.setEnd(text, text.length);
    const last = range.getBoundingClientRect();
    const box = cell.getBoundingClientRect();
    return { inside: last.right <= box.right + 1 && last.left >= box.left - 1, cut: cell.scrollWidth > cell.clientWidth };
  });
  assert.ok(pathEnd.cut && pathEnd.inside, `the path shows its last folder (${JSON.stringify(pathEnd)})`);

  // SR holds 192000 and Duration stays in the window, also after Filename is widened.
  const fits = () =>
    page.evaluate(() => {
      const grid = document.querySelector('[role="grid"]');
      const sr = grid.querySelector('[role="row"][data-index] .cell.samplerate');
      const duration = [...grid.querySelectorAll('[role="columnheader"]')].find((h) => h.textContent.trim().startsWith('Duration'));
      return {
        srFits: sr.scrollWidth <= sr.clientWidth,
        durationInside: duration.getBoundingClientRect().right <= grid.getBoundingClientRect().left + grid.clientWidth + 1,
      };
    });
  assert.deepEqual(await fits(), { srFits: true, durationInside: true }, 'SR and Duration at the default widths');
  await shot('results-1400.png');
  const divider = grid.getByRole('button', { name: 'Resize Filename' });
  const box = await divider.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 300, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  assert.deepEqual(await fits(), { srFits: true, durationInside: true }, 'Duration stays in the window after Filename is widened');
  await shot('results-widened.png');

  // Sorting marks its header; a clicked row is selected and takes the focus from the menus.
  await grid.getByRole('columnheader', { name: 'Filename' }).click();
  await waitFor(async () => (await grid.getByRole('columnheader', { name: /Filename/ }).getAttribute('aria-sort')) === 'ascending', 'aria-sort on the sorted header');
  await bar.getByRole('button', { name: 'Edit' }).click();
  await bar.getByRole('button', { name: 'Edit' }).click();
  await rows.nth(2).locator('.cell.description').click();
  await waitFor(async () => (await rows.nth(2).getAttribute('aria-selected')) === 'true', 'the clicked row to be selected');
  assert.equal(await rows.nth(0).getAttribute('aria-selected'), 'false');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'grid', 'the clicked table has the focus');
  const before = await grid.evaluate((g) => g.scrollTop);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('PageDown');
  await waitFor(async () => (await grid.evaluate((g) => g.scrollTop)) > before, 'the keys to move the table');
  assert.equal(await page.getByRole('menu').count(), 0, 'the arrow keys open no menu');

  // At text size 20 the fixed columns grow with the text.
  await page.evaluate(() => {
    const prefs = JSON.parse(localStorage.getItem('preferencesInfo'));
    localStorage.setItem('preferencesInfo', JSON.stringify({ ...prefs, fontSize: 20 }));
  });
  await page.reload();
  await offer.getByRole('button', { name: 'Cancel' }).click();
  await searchWindow.waitFor();
  await page.keyboard.press('Escape');
  await searchWindow.waitFor({ state: 'detached' });
  await showResults();
  assert.deepEqual(await fits(), { srFits: true, durationInside: true }, 'SR and Duration at text size 20');
  await shot('results-size-20.png');

  // The smaller window: the Search window's tag count stays beside its switch.
  await page.setViewportSize({ width: 1000, height: 700 });
  await shot('results-1000.png');
  await page.keyboard.press('Control+s');
  await searchWindow.waitFor();
  await searchWindow.getByRole('button', { name: 'Duplicates' }).click();
  const tags = await searchWindow.evaluate((sheet) => {
    const pill = sheet.querySelector('button[title="Edit AudioSuite tags in Preferences"]');
    const toggle = [...sheet.querySelectorAll('[role="switch"]')].find((s) => s.textContent.includes('AudioSuite Tags'));
    return { pill: pill.getBoundingClientRect().top, toggle: toggle.getBoundingClientRect().top };
  });
  assert.ok(Math.abs(tags.pill - tags.toggle) < 8, `the tag count is on its switch's line (${JSON.stringify(tags)})`);
  await shot('search-window-1000.png');
  await page.keyboard.press('Escape');
  await searchWindow.waitFor({ state: 'detached' });

  // The in-page chooser. The start listing arrives while the user is in the location field:
  // what they type is not written over.
  let releaseStart;
  const startHeld = new Promise((resolve) => (releaseStart = resolve));
  let held = false;
  await page.route('**/invoke/list_dir', async (route) => {
    if (!held) {
      held = true;
      await startHeld;
    }
    await route.continue();
  });
  await page.getByTitle('Choose a Soundminer database or folders to search').click();
  const chooser = page.getByRole('dialog', { name: 'Choose a Soundminer database or folders to search' });
  const location = chooser.getByRole('textbox', { name: 'Location' });
  await location.focus();
  await location.selectText();
  releaseStart();
  await chooser.getByRole('option', { name: /Library\.sqlite/ }).waitFor();
  await page.keyboard.insertText(browseRoot);
  await location.press('Enter');
  await chooser.getByRole('option', { name: /Samplers/ }).waitFor();
  await page.unroute('**/invoke/list_dir');

  // A folder that does not exist cannot be chosen; a typed file's path selects that file.
  const choose = chooser.getByRole('button', { name: /^Choose/ });
  await location.fill(join(browseRoot, 'Nowhere'));
  assert.equal(await choose.isDisabled(), true, 'Choose waits until the typed folder is listed');
  await location.press('Enter');
  await chooser.locator('.error').waitFor();
  assert.equal(await choose.isDisabled(), true, 'a folder that does not exist cannot be chosen');
  await shot('chooser-missing-folder.png');
  await location.fill(join(browseRoot, 'Other.sqlite'));
  await location.press('Enter');
  await chooser.getByRole('option', { name: /Other\.sqlite/, selected: true }).waitFor();
  assert.equal(await choose.isDisabled(), false);

  // That file is an empty SQLite file, not a Soundminer database: opening it says so, the old
  // results go, and it is not listed as recent.
  await choose.click();
  const refusal = page.getByRole('dialog', { name: 'Open Database' });
  await refusal.getByText('Other.sqlite is not a Soundminer database: it has no table justinmetadata.').waitFor();
  await shot('not-a-soundminer-database.png');
  await refusal.getByRole('button', { name: 'OK' }).click();
  assert.equal(await rows.count(), 0, 'the previous results are gone');
  const recent = await page.evaluate(() => JSON.parse(localStorage.getItem('recentDatabases') ?? '[]').map((entry) => entry.name));
  assert.ok(!recent.includes('Other'), `the refused file is not recent (${recent})`);
  await page.getByRole('button', { name: /Select Database or Folder/ }).waitFor();

  // The Databases place says where Soundminer's folder is expected when it is missing.
  renameSync(databases, `${databases}.moved`);
  await page.getByTitle('Choose a Soundminer database or folders to search').click();
  await chooser.getByRole('navigation', { name: 'Places' }).getByRole('button', { name: 'Databases' }).click();
  await chooser.getByText(`Soundminer's Databases folder is missing: it is expected at ${databases}`).waitFor();
  await shot('chooser-no-databases-folder.png');
  await chooser.getByRole('button', { name: 'Cancel' }).click();
  renameSync(`${databases}.moved`, databases);

  assert.deepEqual(problems, [], 'no page errors and no file missing (the favicon)');
});

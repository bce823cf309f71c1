// Reviewing results in a real browser against the real back end: after a Duplicates search on a
// generated Soundminer database, the table shows the groups with their Why texts; a check is
// changed, the rows are filtered and sorted, and the results are saved, lost with a reload and
// loaded back with the changed check. Screenshots of the table and its footer go to the folder.
// Usage: node review_results.mjs <velmara binary> [screenshot folder]
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { openVelmaraPage, rememberDatabase, searchFrom } from './drivers.mjs';
import { launchPage, makeHome, runBrowserTest, waitFor } from './harness.mjs';
import { writeLibrary } from './library.mjs';

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  const databases = join(home, '.config', 'SoundminerV6', 'Databases');
  const library = writeLibrary(databases, { audioFolder: join(home, 'SFX'), groups: 40 });
  const rowsInGroups = library.duplicateGroups.reduce((sum, group) => sum + group.length, 0);

  const { url, page, pageErrors } = await openVelmaraPage(binary, home);
  // A returning user: no first-run reminder; the database is the remembered source.
  await rememberDatabase(page, library);
  await launchPage(page, url);

  // A Duplicates search from the Search window.
  const searchWindow = await searchFrom(page, 'Duplicates');

  const rows = page.locator('[role="grid"] [role="row"][data-index]');
  await rows.first().waitFor();
  const filterButton = page.getByRole('button', { name: /^Relevant/ });
  await filterButton.waitFor();
  assert.match(await filterButton.innerText(), new RegExp(`Relevant\\s+${rowsInGroups}`), 'the Relevant view counts every row of the groups');

  // Each group: its kept copy first (unchecked, Why styled as kept), the other copies checked,
  // every row with its Why text.
  const firstGroup = library.duplicateGroups.find((group) => group.length === 3) ?? library.duplicateGroups[0];
  const fileName = firstGroup[0].split('/').pop();
  const groupRows = rows.filter({ hasText: fileName });
  await groupRows.first().waitFor();
  assert.equal(await groupRows.count(), firstGroup.length, `the group of ${fileName} shows all its copies`);
  const checks = [];
  for (let i = 0; i < firstGroup.length; i++) {
    const row = groupRows.nth(i);
    const box = row.getByRole('checkbox', { name: fileName, exact: true });
    checks.push((await box.getAttribute('aria-checked')) === 'true' ? 'Checked' : 'Unchecked');
    const why = (await row.locator('.why').innerText()).trim();
    assert.ok(why.length > 0, `row ${i} of ${fileName} has a Why text`);
  }
  assert.equal(checks.filter((c) => c === 'Unchecked').length, 1, 'one copy of the group is kept');
  assert.equal(await groupRows.locator('.why.kept').count(), 1, "the kept copy's Why is styled as kept");
  await page.screenshot({ path: join(outputs, 'results-table.png') });
  // The default columns fit the 1400-pixel window: nothing to scroll sideways.
  const widths = await page.locator('[role="grid"]').evaluate((grid) => [grid.scrollWidth, grid.clientWidth]);
  assert.ok(widths[0] <= widths[1], `the columns fit the window (${widths[0]} of ${widths[1]} pixels)`);

  // Change a check: the first checked copy becomes kept.
  const changed = groupRows.nth(checks.indexOf('Checked'));
  const changedPath = await changed.locator('.cell.path').innerText();
  await changed.getByRole('checkbox', { checked: true }).click();
  await changed.getByRole('checkbox', { checked: false }).waitFor();

  // Filter: the Keep view shows only kept rows, the Remove view only checked rows.
  async function chooseFilter(current, name) {
    await page.getByRole('button', { name: new RegExp(`^${current}`) }).click();
    await page.getByRole('menuitemradio', { name: new RegExp(`(^|\\s)${name}\\s+[\\d,]+$`) }).click();
    await page.getByRole('button', { name: new RegExp(`^${name}`) }).waitFor();
  }
  await chooseFilter('Relevant', 'Keep');
  await page.screenshot({ path: join(outputs, 'filter-keep.png') });
  assert.equal(await rows.getByRole('checkbox', { checked: true }).count(), 0, 'the Keep view shows no checked row');
  assert.ok((await rows.filter({ hasText: changedPath }).filter({ hasText: fileName }).count()) === 1, 'the row checked off shows as kept');
  await chooseFilter('Keep', 'Remove');
  assert.equal(await rows.getByRole('checkbox', { checked: false }).count(), 0, 'the Remove view shows no kept row');
  await chooseFilter('Remove', 'Relevant');

  // Sort by file name: the groups' first rows come in the locale's order.
  await page.getByRole('columnheader', { name: 'Filename' }).click();
  await page.getByRole('columnheader', { name: /Filename.*▲/ }).waitFor();
  const names = await rows.evaluateAll((elements) =>
    elements.filter((row) => row.classList.contains('first')).map((row) => row.querySelector('.cell.filename')?.textContent?.trim() ?? ''),
  );
  const sorted = [...names].sort((a, b) => a.localeCompare(b));
  assert.deepEqual(names, sorted, 'groups are sorted by file name');
  await page.getByRole('columnheader', { name: /Filename/ }).click();
  await page.getByRole('columnheader', { name: /Filename.*▼/ }).waitFor();
  await page.screenshot({ path: join(outputs, 'sorted-desc.png') });

  // Select a range with Shift+Click and look at the footer's selection actions.
  await rows.nth(1).click();
  await rows.nth(4).click({ modifiers: ['Shift'] });
  await page.getByRole('button', { name: 'Check Selected', exact: true }).waitFor();
  await page.screenshot({ path: join(outputs, 'selection-footer.png') });
  await page.locator('footer').screenshot({ path: join(outputs, 'footer.png') });

  // Save, reload (the results are gone), load: the changed check comes back.
  async function menuItem(menu, item) {
    await page.getByRole('navigation', { name: 'Menu bar' }).getByRole('button', { name: menu }).click();
    await page.getByRole('menuitem', { name: item }).click();
  }
  await menuItem('File', 'Save Results');
  await page.getByText('Current Results successfully saved!').waitFor();
  await page.getByRole('button', { name: 'OK' }).click();
  await page.reload();
  await waitFor(async () => (await rows.count()) === 0, 'an empty window after the reload');
  if (await searchWindow.count()) await page.keyboard.press('Escape');
  await menuItem('File', 'Load Results');
  await rows.first().waitFor();
  const reloaded = rows.filter({ hasText: fileName }).filter({ hasText: changedPath });
  await reloaded.getByRole('checkbox', { checked: false }).waitFor();
  await page.screenshot({ path: join(outputs, 'loaded-results.png') });

  assert.deepEqual(pageErrors, [], 'no page errors');
});

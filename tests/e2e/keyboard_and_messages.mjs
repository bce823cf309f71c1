// The keyboard in the main window's popups and what its messages say, as a user meets them:
// every click in the Search window shows the choice it stored; the Connect AI Assistant popup
// takes the keyboard (opened with Alt+H, Down, Return, it keeps Tab
// and Return from the Process Records button behind it, and Escape closes it); "~" with no results shows the Process
// popup saying nothing is marked; the source chooser opens at home on a new machine without a
// failing request, takes the focus, and after a database is chosen Return searches; a metadata
// search on a column the database lacks names it; and a back end that stopped, or a window left
// from an earlier start, is said in the user's words. Screenshots of each state go to the folder.
// Usage: node keyboard_and_messages.mjs <velmara binary> [screenshot folder]
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { openVelmaraPage, skipFirstRunReminder } from './drivers.mjs';
import { launchPage, makeHome, runBrowserTest, startVelmara, waitFor } from './harness.mjs';
import { writeLibrary } from './library.mjs';

const backendGone = "Velmara has stopped, so this window can't reach it. Start Velmara again, then reload this window (F5).";
const earlierStart = 'This window is from an earlier start of Velmara. Reload it (F5) to reconnect.';

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  // A new machine: Soundminer's folder does not exist; the library lives elsewhere under home.
  const library = writeLibrary(join(home, 'Libraries'), { audioFolder: join(home, 'SFX'), groups: 4 });
  mkdirSync(join(home, 'Music'));
  const { velmara, url, port, page, pageErrors: problems } = await openVelmaraPage(binary, home, { label: 'page error: ' });
  const failedListings = [];
  page.on('response', (response) => response.url().endsWith('/invoke/list_dir') && response.status() >= 400 && failedListings.push(response.status()));
  await skipFirstRunReminder(page);
  await launchPage(page, url);
  const shot = (name) => page.screenshot({ path: join(outputs, name) });
  const focusedIn = (selector) => page.evaluate((s) => Boolean(document.activeElement?.closest(s)), selector);
  const searchWindow = page.getByRole('dialog', { name: 'Search' });
  const processPopup = page.locator('.popup[role="dialog"]').filter({ hasText: 'Process Records' });
  await searchWindow.waitFor();

  // Every click on a card or the Basic / Deep switch shows the choice it stored.
  const shownChoice = () =>
    page.evaluate(() => {
      const stored = JSON.parse(localStorage.getItem('preferencesInfo')).search_type;
      const card = document.querySelector('[aria-label="Search"] .card[aria-pressed="true"] .card-label')?.textContent;
      const depth = document.querySelector('[aria-label="Depth"] [aria-checked="true"]')?.textContent.trim() ?? null;
      const wanted = { duplicates: ['Duplicates', 'Basic'], audio: ['Duplicates', 'Deep'], cleanup: ['Cleanup'], metadata: ['Metadata', null], compare: ['Compare', null] }[stored];
      return card === wanted[0] && (wanted.length === 1 || depth === wanted[1]);
    });
  const clicks = ['Cleanup', 'Duplicates', 'Deep', 'Metadata', 'Duplicates', 'Basic', 'Compare', 'Cleanup', 'Duplicates', 'Deep', 'Metadata', 'Duplicates', 'Basic'];
  for (const [index, name] of [...clicks, ...clicks].entries()) {
    const control = name === 'Basic' || name === 'Deep' ? searchWindow.getByRole('radio', { name }).first() : searchWindow.getByRole('button', { name });
    await control.click();
    await waitFor(shownChoice, `the Search window to show click ${index + 1} (${name})`, 10000);
  }
  await page.keyboard.press('Escape');
  await searchWindow.waitFor({ state: 'detached' });

  // "~" with nothing on screen: the Process popup says so, and Escape closes it.
  await page.keyboard.press('~');
  await processPopup.getByText('Nothing marked for processing').waitFor();
  await waitFor(() => focusedIn('.popup[role="dialog"]'), 'the Process popup to take the focus');
  await shot('process-nothing-marked.png');
  await page.keyboard.press('Escape');
  await processPopup.waitFor({ state: 'detached' });

  // The chooser: at home (Soundminer's folder is missing), no listing refused, the focus inside.
  await page.getByTitle('Choose a Soundminer database or folders to search').click();
  const chooser = page.getByRole('dialog', { name: 'Choose a Soundminer database or folders to search' });
  await chooser.getByRole('option', { name: /Libraries/ }).waitFor();
  assert.equal(await chooser.getByLabel('Location').inputValue(), home, 'the chooser opens at home');
  await chooser.getByRole('option', { name: /Music/ }).waitFor();
  assert.ok(await focusedIn('[role="dialog"][aria-label^="Choose"]'), 'the chooser takes the focus');
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await focusedIn('[role="dialog"][aria-label^="Choose"]'), `Tab ${i + 1} stays inside the chooser`);
  }
  await shot('chooser-at-home.png');
  assert.deepEqual(failedListings, [], 'no listing of the opening chooser was refused');
  // The database chosen with the keyboard: Return in the location field, then on Choose.
  const location = chooser.getByLabel('Location');
  await location.fill(library.dbPath);
  await location.press('Enter');
  await chooser.getByRole('button', { name: 'Choose', exact: true }).waitFor();
  await chooser.getByRole('button', { name: 'Choose', exact: true }).press('Enter');
  await searchWindow.waitFor();
  await waitFor(() => focusedIn('[role="dialog"][aria-label="Search"]'), 'the Search window to have the focus after the database opened');
  await page.keyboard.press('Enter');
  await searchWindow.waitFor({ state: 'detached' });
  await page.getByRole('grid', { name: 'Results' }).locator('[role="row"][data-index]').first().waitFor();
  assert.equal(await chooser.count(), 0, 'Return searched rather than opening the chooser again');

  // Alt+H, Down, Return opens Connect AI Assistant with the focus inside; Escape closes it and
  // the next Return presses nothing behind it.
  await page.locator('footer').getByRole('button', { name: 'Process Records' }).focus();
  const connect = page.locator('[role="dialog"][aria-labelledby="connect-title"]');
  await page.keyboard.press('Alt+h');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await connect.getByText(/assistants? connected|No assistant connected/).waitFor();
  assert.ok(await focusedIn('[aria-labelledby="connect-title"]'), 'the Connect popup takes the focus');
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
    assert.ok(await focusedIn('[aria-labelledby="connect-title"]'), `Tab ${i + 1} stays inside the Connect popup`);
  }
  await shot('connect-focused.png');
  await page.locator('[aria-labelledby="connect-title"]').focus();
  await page.keyboard.press('Enter');
  assert.equal(await processPopup.count(), 0, 'Return in the Connect popup presses nothing behind it');
  await page.keyboard.press('Escape');
  await connect.waitFor({ state: 'detached' });
  assert.equal(await processPopup.count(), 0);
  await waitFor(() => focusedIn('footer'), 'the focus back on the control it came from');

  // A metadata search in a column this database lacks names the column.
  await page.evaluate(() => sessionStorage.setItem('metadata', JSON.stringify({ find: 'Rain', replace: '', column: 'Keywordz', case_sensitive: false, mark_dirty: true })));
  await page.reload();
  await searchWindow.waitFor();
  await searchWindow.getByRole('button', { name: 'Metadata' }).click();
  await page.keyboard.press('Enter');
  const stopped = page.getByRole('dialog', { name: 'Search Stopped' });
  await stopped.getByText('This database has no column “Keywordz”.', { exact: false }).waitFor();
  assert.doesNotMatch(await stopped.innerText(), /no such column|Try opening the database again/);
  await shot('missing-column.png');
  await page.keyboard.press('Enter');
  await stopped.waitFor({ state: 'detached' });

  // The back end stops: the next search says so in the user's words.
  await velmara.stop();
  await page.keyboard.press('Control+s');
  await searchWindow.waitFor();
  await searchWindow.getByRole('button', { name: 'Duplicates' }).click();
  await page.keyboard.press('Enter');
  const gone = page.getByRole('dialog').filter({ hasText: backendGone });
  await gone.waitFor();
  assert.doesNotMatch(await page.locator('body').innerText(), /Failed to fetch|not reachable/);
  await shot('back-end-stopped.png');
  await page.keyboard.press('Enter');
  await gone.waitFor({ state: 'detached' });

  // A new start on the same port: this window is from the earlier one.
  const again = startVelmara(binary, home, { VELMARA_PORT: String(port) });
  await again.url;
  await page.keyboard.press('Control+s');
  await searchWindow.waitFor();
  await page.keyboard.press('Enter');
  await page.getByText(earlierStart).first().waitFor();
  assert.doesNotMatch(await page.locator('body').innerText(), /forbidden/i);
  await shot('earlier-start.png');

  assert.deepEqual(
    problems.filter((problem) => !/fetch|WebSocket|network/i.test(problem)),
    [],
  );
  console.log('e2e: popups take the keyboard, the chooser opens at home, and failures are said in the user’s words');
});

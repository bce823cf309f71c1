// Menus, shortcuts and colours in a real browser: the menu bar opened with the mouse and the
// keyboard, a shortcut changed on the Shortcuts page of the Preferences window and then used in
// the main window, and colour schemes, colours and the text size followed by both windows.
// Usage: node menus_colours.mjs <velmara binary> [folder for screenshots]
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { openVelmaraPage, recordPageErrors } from './drivers.mjs';
import { emitFrom, launchPage, makeHome, runBrowserTest, waitFor } from './harness.mjs';

const reminder = 'Please be sure to back up your Databases and Audio Files before using this application.';
const cssVariable = (page, name) =>
  page.evaluate((variable) => getComputedStyle(document.documentElement).getPropertyValue(variable).trim(), name);
const storedPrefs = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('preferencesInfo') ?? '{}'));

async function main(binary, outputs) {
  const home = makeHome();
  const { url, port, browser, page: main, pageErrors } = await openVelmaraPage(binary, home);
  await launchPage(main, url);
  await main.getByText(reminder).waitFor();
  await main.getByRole('button', { name: 'OK' }).click();

  const bar = main.getByRole('navigation', { name: 'Menu bar' });
  const menu = (name) => main.getByRole('menu', { name, exact: true });
  const item = (name) => main.getByRole('menuitem', { name, exact: false });
  const checkItem = (name) => main.getByRole('menuitemcheckbox', { name, exact: false });
  await bar.waitFor();
  const titles = await bar.locator('.title').allTextContents();
  assert.deepEqual(titles, ['File', 'Edit', 'Search', 'View', 'Help']);

  // The mouse: a click opens File, hovering another title while open switches to it.
  await bar.getByRole('button', { name: 'File' }).click();
  await menu('File').waitFor();
  assert.match(await menu('File').innerText(), /Open Database or Folders…\s+Ctrl\+O/);
  assert.match(await menu('File').innerText(), /Quit\s+Ctrl\+Q/);
  assert.ok(await item('Close Database').isDisabled(), 'Close Database waits for an open source');
  await main.screenshot({ path: join(outputs, 'menu-file.png') });
  await bar.getByRole('button', { name: 'Edit' }).hover();
  await menu('Edit').waitFor();
  assert.equal(await menu('File').count(), 0);
  assert.match(await menu('Edit').innerText(), /Preferences…\s+Ctrl\+,/);
  await bar.getByRole('button', { name: 'Search' }).hover();
  await menu('Search').waitFor();
  await item('Similarity Mode').hover();
  await menu('Similarity Mode').waitFor();
  await main.screenshot({ path: join(outputs, 'menu-search.png') });
  await main.mouse.click(700, 600);
  await waitFor(async () => (await menu('Search').count()) === 0, 'a click elsewhere to close the menu');

  // The keyboard: Alt+H opens Help at its first item, arrows move and switch menus, Escape closes.
  await main.keyboard.press('Alt+h');
  await menu('Help').waitFor();
  await waitFor(() => main.evaluate(() => document.activeElement?.textContent?.includes('User Manual')), 'focus on User Manual');
  await main.keyboard.press('ArrowDown');
  assert.ok(await main.evaluate(() => document.activeElement?.textContent?.includes('Connect AI Assistant')));
  await main.keyboard.press('ArrowRight');
  await menu('File').waitFor();
  await main.keyboard.press('Escape');
  await waitFor(async () => (await main.getByRole('menu').count()) === 0, 'Escape to close the menu');
  await main.keyboard.press('F10');
  await menu('File').waitFor();
  await main.keyboard.press('ArrowLeft');
  await menu('Help').waitFor();
  await main.keyboard.press('Escape');

  // Choosing from the keyboard: Alt+S, down to Deep Clean, Enter.
  await main.keyboard.press('Alt+s');
  await menu('Search').waitFor();
  for (let i = 0; i < 3; i += 1) await main.keyboard.press('ArrowDown');
  await main.keyboard.press('Enter');
  await waitFor(async () => (await storedPrefs(main)).cleanup_mode === 'deep', 'Deep Clean chosen from the keyboard');
  await bar.getByRole('button', { name: 'Search' }).click();
  assert.equal(await checkItem('Deep Clean').getAttribute('aria-checked'), 'true');
  await main.keyboard.press('Escape');

  // Escape in the menu bar closes the menu and leaves the Search window under it open.
  const searchWindow = main.getByRole('dialog', { name: 'Search' });
  await main.keyboard.press('Control+s');
  await searchWindow.waitFor();
  await bar.getByRole('button', { name: 'File' }).click();
  await menu('File').waitFor();
  await main.keyboard.press('Escape');
  await waitFor(async () => (await main.getByRole('menu').count()) === 0, 'Escape to close the File menu');
  assert.ok(await searchWindow.isVisible(), 'the Search window stays open');
  await main.keyboard.press('Escape');
  await waitFor(async () => (await searchWindow.count()) === 0, 'Escape to close the Search window');

  // The default accelerator of a search type works in the page.
  await main.keyboard.press('Control+2');
  await waitFor(async () => (await storedPrefs(main)).search_type === 'audio', 'Ctrl+2 to choose Similarity');

  // "menu-click" from the shell reaches the same handler as the drawn menu.
  await emitFrom(main, 'menu-click', 'search-type:compare');
  await waitFor(async () => (await storedPrefs(main)).search_type === 'compare', 'menu-click to choose Compare');

  // Edit › Preferences… opens the Preferences window with window.open.
  const opened = browser.waitForEvent('page');
  await bar.getByRole('button', { name: 'Edit' }).click();
  await item('Preferences…').click();
  const prefs = await opened;
  recordPageErrors(prefs, pageErrors, '[preferences] ');
  await prefs.waitForLoadState();
  assert.equal(new URL(prefs.url()).pathname, '/preferences');
  await prefs.setViewportSize({ width: 1050, height: 800 });
  await prefs.goto(`http://127.0.0.1:${port}/preferences?page=hotkeys`);

  // The Shortcuts page: change Search Deep Clean to Ctrl+Shift+D.
  await prefs.getByText('Keyboard Shortcuts & Mouse Actions').waitFor();
  await prefs.getByText('Mouse Selection Actions').waitFor();
  await prefs.screenshot({ path: join(outputs, 'shortcuts-page.png') });
  await prefs.getByPlaceholder('Search shortcuts...').fill('deep clean');
  const row = prefs.locator('li.shortcut', { hasText: 'Search Deep Clean' });
  assert.equal(await prefs.locator('li.shortcut').count(), 1);
  assert.deepEqual(await row.locator('kbd').allTextContents(), ['Ctrl', '4']);
  await row.getByRole('button', { name: 'Edit' }).click();
  await prefs.keyboard.press('Control+Shift+KeyD');
  assert.equal(await row.getByRole('textbox').inputValue(), 'CmdOrCtrl+Shift+D');
  await prefs.screenshot({ path: join(outputs, 'shortcuts-editing.png') });
  await row.getByRole('button', { name: 'Save' }).click();
  assert.deepEqual(await row.locator('kbd').allTextContents(), ['Ctrl', 'Shift', 'D']);

  // A mouse action takes the held modifiers.
  await prefs.getByPlaceholder('Search shortcuts...').fill('select all');
  const mouseRow = prefs.locator('li.shortcut', { hasText: 'Toggle Select All Rows' });
  await mouseRow.getByRole('button', { name: 'Edit' }).click();
  await prefs.keyboard.down('Shift');
  assert.equal(await mouseRow.getByRole('textbox').inputValue(), 'Shift+Click');
  await prefs.keyboard.up('Shift');
  await mouseRow.getByRole('button', { name: 'Save' }).click();
  assert.deepEqual(await mouseRow.locator('kbd').allTextContents(), ['Shift', 'Click']);
  await prefs.getByPlaceholder('Search shortcuts...').fill('');

  // The main window follows: the menu shows the new accelerator, the old one is free, the new one works.
  await main.bringToFront();
  await bar.getByRole('button', { name: 'Search' }).click();
  await waitFor(async () => /Deep Clean\s+Ctrl\+Shift\+D/.test(await menu('Search').innerText()), 'the new accelerator in the menu');
  await main.keyboard.press('Escape');
  // Keys are handled in order: once Ctrl+2 has chosen Similarity, Ctrl+4 has had its turn.
  await main.evaluate(() => {
    const setItem = Storage.prototype.setItem;
    globalThis.__storedTypes = [];
    Storage.prototype.setItem = function (key, value) {
      if (key === 'preferencesInfo') globalThis.__storedTypes.push(`${JSON.parse(value).search_type}/${JSON.parse(value).cleanup_mode}`);
      return setItem.call(this, key, value);
    };
  });
  await main.keyboard.press('Control+4');
  await main.keyboard.press('Control+2');
  await waitFor(async () => (await storedPrefs(main)).search_type === 'audio', 'Ctrl+2 to choose Similarity');
  assert.ok(!(await main.evaluate(() => globalThis.__storedTypes)).includes('cleanup/deep'), 'Ctrl+4 no longer chooses Deep Clean');
  await main.keyboard.press('Control+Shift+D');
  await waitFor(async () => {
    const stored = await storedPrefs(main);
    return stored.search_type === 'cleanup' && stored.cleanup_mode === 'deep';
  }, 'Ctrl+Shift+D to choose Deep Clean');

  // The Appearance page: a scheme chosen there colours both windows.
  await prefs.bringToFront();
  await prefs.goto(`http://127.0.0.1:${port}/preferences?page=colors`);
  await prefs.getByRole('heading', { name: 'Color scheme' }).waitFor();
  await prefs.screenshot({ path: join(outputs, 'appearance-page.png') });
  await prefs.getByLabel('Scheme', { exact: true }).selectOption('Light Mode');
  for (const page of [prefs, main]) {
    await waitFor(async () => (await cssVariable(page, '--primary-bg')) === '#ffffff', 'Light Mode in both windows');
  }
  // The derived colours resolve to the scheme's own: dark text on the light bar.
  await waitFor(async () => (await cssVariable(main, '--topbar-text')) === '#1f2933', 'the text colour on the light bar');
  assert.equal((await storedPrefs(main)).colors.primaryBg, '#ffffff');
  await prefs.screenshot({ path: join(outputs, 'appearance-light.png') });
  await main.bringToFront();
  await bar.getByRole('button', { name: 'View' }).click();
  await main.screenshot({ path: join(outputs, 'light-scheme-menu.png') });
  await main.keyboard.press('Escape');

  // A dark scheme with a light top bar gets dark text on the bar.
  await prefs.bringToFront();
  await prefs.getByLabel('Scheme', { exact: true }).selectOption('Classic (v1)');
  await waitFor(async () => (await cssVariable(main, '--topbar-color')) === '#FFB81C', 'Classic in the main window');
  await waitFor(async () => (await cssVariable(main, '--topbar-text')) === '#2e3a47', 'dark text on the yellow bar');
  await prefs.getByLabel('Scheme', { exact: true }).selectOption('Default');
  await waitFor(async () => (await cssVariable(main, '--primary-bg')) === '#0E1013', 'Default in the main window');
  await main.bringToFront();
  await bar.getByRole('button', { name: 'Search' }).click();
  await main.screenshot({ path: join(outputs, 'dark-scheme-menu.png') });
  await main.keyboard.press('Escape');

  // One colour, the text size, a saved and a deleted scheme.
  await prefs.bringToFront();
  await prefs.locator('label.swatch', { hasText: 'Accent Color' }).locator('input[type=color]').fill('#33aaff');
  await waitFor(async () => (await cssVariable(main, '--accent-color')) === '#33aaff', 'the new accent colour in the main window');
  await prefs.getByLabel('Size', { exact: true }).fill('14');
  await waitFor(async () => (await cssVariable(main, '--font-size')) === '14px', 'the new text size in the main window');
  assert.equal(await cssVariable(main, '--font-size-xs'), '10px');
  await prefs.getByText('14.0 px').waitFor();

  await prefs.getByRole('button', { name: 'Save As…' }).click();
  const nameField = prefs.getByPlaceholder('Enter scheme name...');
  await waitFor(() => nameField.evaluate((field) => field === document.activeElement), 'the name field focused');
  await nameField.fill('slate');
  await prefs.getByRole('button', { name: 'Save', exact: true }).click();
  await prefs.getByText('A scheme with this name already exists').waitFor();
  await nameField.fill('Blue Accent');
  await prefs.screenshot({ path: join(outputs, 'save-scheme-dialog.png') });
  await nameField.press('Enter');
  await waitFor(async () => (await prefs.getByLabel('Scheme', { exact: true }).inputValue()) === 'Blue Accent', 'the saved scheme chosen');
  assert.equal(await prefs.locator('optgroup[label="Custom Schemes"] option').count(), 1);
  prefs.once('dialog', (dialog) => {
    assert.equal(dialog.message(), 'Are you sure you want to delete the color scheme "Blue Accent"?');
    void dialog.accept();
  });
  await prefs.getByRole('button', { name: 'Delete scheme' }).click();
  await waitFor(async () => (await prefs.locator('optgroup[label="Custom Schemes"] option').count()) === 0, 'the scheme deleted');
  assert.equal(await prefs.getByLabel('Scheme', { exact: true }).inputValue(), '');
  await prefs.getByLabel('Scheme', { exact: true }).selectOption('Terminal');
  assert.ok(await prefs.getByRole('button', { name: 'Delete scheme' }).isDisabled(), 'built-in schemes cannot be deleted');

  // After a reload the main window starts in the stored colours.
  await main.reload();
  await bar.waitFor();
  await waitFor(async () => (await cssVariable(main, '--text-color')) === '#00f900', 'Terminal after a reload');
  await main.screenshot({ path: join(outputs, 'terminal-scheme.png') });

  assert.deepEqual(pageErrors, []);
}

await runBrowserTest(main);

// The whole page path in a real browser: velmara serves the page, the launch URL works once, the
// page loads, invokes a command (refused without the page's key), receives an event, and a
// setting written in one run is read back after a restart on a new port. Usage: node page_round_trip.mjs <velmara binary> [folder for screenshots]
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { openVelmaraPage } from './drivers.mjs';
import { launchPage, makeHome, openBrowser, runBrowserTest, startVelmara, waitFor } from './harness.mjs';

const reminder = 'Please be sure to back up your Databases and Audio Files before using this application.';
const emptyState = 'Press Search or Ctrl+S to set up a search.';
const accentIs = (expected) =>
  getComputedStyle(document.documentElement).getPropertyValue('--accent-color').trim() === expected;

async function main(binary, outputs) {
  const home = makeHome();
  // First run: a new installation.
  const { velmara: first, url, port, browser, page, pageErrors } = await openVelmaraPage(binary, home);
  await launchPage(page, url);
  assert.equal(page.url(), `http://127.0.0.1:${port}/`, 'the launch moves to the page, which drops its key from the address');
  await page.getByText(reminder).waitFor();
  await page.screenshot({ path: join(outputs, 'first-run-reminder.png') });
  await page.getByRole('button', { name: 'OK' }).click();
  await page.getByText(emptyState).waitFor();
  await page.screenshot({ path: join(outputs, 'empty-state.png') });

  // Commands from the page's origin, with the page's cookie and key; the cookie alone is refused.
  const post = (name, withKey) =>
    page.evaluate(
      ([name, withKey]) =>
        fetch(`/invoke/${name}`, {
          method: 'POST',
          body: '{}',
          headers: withKey ? { 'X-Velmara-Page-Key': localStorage.getItem('velmara-page-key') } : {},
        }).then(async (r) => [r.status, await r.text()]),
      [name, withKey],
    );
  assert.deepEqual(await post('get_current_version', true), [200, '"2.0.2"']);
  assert.deepEqual(await post('no_such_command', true), [404, '"Command no_such_command not found"']);
  assert.equal((await post('get_current_version', false))[0], 403);
  const upgrade = (protocols) =>
    page.evaluate(
      (protocols) =>
        new Promise((resolve) => {
          const ws = new WebSocket(`ws://${location.host}/ws`, protocols);
          ws.onopen = () => resolve(`open ${ws.protocol}`);
          ws.onerror = () => resolve('refused');
        }),
      protocols,
    );
  assert.equal(await upgrade([]), 'refused', 'a WebSocket without the key');
  assert.equal(await upgrade(['velmara', 'velmara-key.' + '0'.repeat(64)]), 'refused', 'a WebSocket with a wrong key');

  // The launch URL was spent on the first load.
  const spent = await browser.newPage();
  const again = await spent.goto(url);
  assert.equal(again.status(), 403, 'a launch URL works once');
  await spent.close();

  // An event sent by another page reaches this page's listeners, which store the colour.
  await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ws`, ['velmara', `velmara-key.${localStorage.getItem('velmara-page-key')}`]);
        ws.onopen = () => {
          ws.send(
            JSON.stringify({
              event: 'color-updated',
              payload: { colorKey: 'accentColor', cssVariable: '--accent-color', newColor: '#12AB34' },
            }),
          );
          resolve();
        };
        ws.onerror = () => reject(new Error('WebSocket failed'));
      }),
  );
  await page.waitForFunction(accentIs, '#12AB34');
  const mirror = join(home, '.local', 'share', 'Velmara', 'ui-storage.json');
  await waitFor(() => existsSync(mirror) && readFileSync(mirror, 'utf8').includes('#12AB34'), 'the storage mirror');
  assert.deepEqual(pageErrors, []);
  await first.stop();
  await browser.close();

  // Second run on a new port, in a fresh browser profile: the setting comes back.
  const second = startVelmara(binary, home);
  const secondRun = await second.url;
  assert.notEqual(secondRun.port, port, 'the second run listens on another port');
  const browser2 = await openBrowser();
  const page2 = await browser2.newPage();
  await launchPage(page2, secondRun.url);
  await page2.getByText(emptyState).waitFor();
  await page2.waitForFunction(accentIs, '#12AB34');
  assert.equal(await page2.getByText(reminder).count(), 0, 'the reminder shows once per installation');
  const stored = await page2.evaluate(() => JSON.parse(localStorage.getItem('preferencesInfo')).colors.accentColor);
  assert.equal(stored, '#12AB34');
  await page2.screenshot({ path: join(outputs, 'after-restart.png') });
  await second.stop();
  console.log('e2e: page loads, invokes, receives events, and keeps settings across a restart');
}

await runBrowserTest(main);

// The page read by axe-core (WCAG 2.1 A and AA) on dark and light schemes, at 1400 × 900 and
// 1000 × 700: the start screen with the Search window, a message, the results with the filter
// menu, the Process popup, the Connect AI Assistant popup and every Preferences page, each with
// no violation; and Return searching from a radio button of the Search window. axe is injected from the test's own node_modules; nothing is fetched. Screenshots
// of each state go to the folder.
// Usage: node accessibility.mjs <velmara binary> [screenshot folder]
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';

import { openVelmaraPage, recordPageErrors, rememberDatabase } from './drivers.mjs';
import { launchPage, makeHome, runBrowserTest, startUpdateStub, waitFor } from './harness.mjs';
import { writeLibrary } from './library.mjs';

const axeScript = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const schemes = ['Default', 'Pastel Dusk', 'Phosphor', 'Light Mode', 'VU Meter'];
const sizes = [
  { width: 1400, height: 900 },
  { width: 1000, height: 700 },
];
const pageIds = ['matchCriteria', 'preservationOrder', 'safeFolders', 'audiosuiteTags', 'processing', 'audioData', 'colors', 'hotkeys'];

// Each violation as one line: its rule, its impact and the first few elements it names.
async function violations(page) {
  if (!(await page.evaluate(() => 'axe' in globalThis))) await page.addScriptTag({ path: axeScript });
  const found = await page.evaluate(async () => {
    const result = await globalThis.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => `${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`) }));
  });
  return found.map((v) => `${v.id} (${v.impact}): ${v.nodes.join(' | ')}`);
}

// Long names that differ only at their end, in copies that differ only in their extension.
function makeGroups(count) {
  return Array.from({ length: count }, (_, g) =>
    ['wav', 'flac', 'aif'].map((extension, c) => ({
      id: g * 3 + c + 1,
      path: `/media/sfx/LIBRARY/IMPACTS/METAL/Session ${g}`,
      filename: `WHSHSwsh_Pass Airy Close Fast ${String(g).padStart(2, '0')}.${extension}`,
      algorithm: c === 0 ? ['Keep'] : ['Basic'],
      channels: 2,
      bitdepth: 24,
      samplerate: 96000,
      duration: '0:03.250',
      description: c === 0 ? 'Whoosh pass, airy' : '',
      why: c === 0 ? 'Kept: first in the group' : undefined,
    })),
  );
}

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  const library = writeLibrary(join(home, '.config', 'SoundminerV6', 'Databases'), { audioFolder: join(home, 'SFX'), groups: 4 });
  const update = await startUpdateStub({ latest: '9.9.0', changes: ['Faster searches'] });
  const { url, port, browser, page: main, pageErrors: problems } = await openVelmaraPage(binary, home, { update, label: 'main: ' });
  await rememberDatabase(main, { url: library.url, name: library.name, size: library.records });
  await launchPage(main, url);
  const prefsOpened = browser.waitForEvent('page');
  await main.evaluate(() => window.open('/preferences?page=colors', 'preferences', 'width=1050,height=800'));
  const prefs = await prefsOpened;
  recordPageErrors(prefs, problems, 'preferences: ');
  await prefs.setViewportSize({ width: 1050, height: 800 });

  const failures = [];
  const check = async (page, where) => {
    for (const line of await violations(page)) failures.push(`${where}: ${line}`);
  };
  const groups = makeGroups(12);
  const searchWindow = main.getByRole('dialog', { name: 'Search' });
  const offer = main.getByRole('dialog', { name: 'Version 9.9.0 is available' });
  const grid = main.getByRole('grid', { name: 'Results' });

  // Return searches from anywhere in the Search window: after a click on Basic or Deep the focus
  // stays on that radio button, and Return still searches rather than pressing it again.
  await offer.waitFor();
  await offer.getByRole('button', { name: 'Cancel' }).click();
  await searchWindow.waitFor();
  await searchWindow.getByRole('radio', { name: 'Deep' }).click();
  await searchWindow.getByRole('radio', { name: 'Basic' }).click();
  await main.keyboard.press('Enter');
  await searchWindow.waitFor({ state: 'detached' });
  await grid.locator('[role="row"][data-index]').first().waitFor();

  for (const scheme of schemes) {
    await prefs.goto(`http://127.0.0.1:${port}/preferences?page=colors`);
    await prefs.getByRole('heading', { name: 'Color scheme' }).waitFor();
    await prefs.getByLabel('Scheme', { exact: true }).selectOption(scheme);
    const primary = await prefs.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--primary-bg').trim());
    await waitFor(async () => (await main.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--primary-bg').trim())) === primary, `${scheme} in the main window`);
    const tag = scheme.toLowerCase().replace(/\W+/g, '-');

    for (const { width, height } of sizes) {
      await main.setViewportSize({ width, height });
      const shot = (name) => main.screenshot({ path: join(outputs, `${tag}-${width}-${name}.png`) });
      // The start screen: the update offer over the Search window, then the Search window alone.
      await main.reload();
      await offer.waitFor();
      await check(main, `${scheme} ${width}: the update message`);
      await shot('message');
      await offer.getByRole('button', { name: 'Cancel' }).click();
      await searchWindow.waitFor();
      await check(main, `${scheme} ${width}: the start screen`);
      await shot('start');
      await main.keyboard.press('Escape');
      await searchWindow.waitFor({ state: 'detached' });

      await waitFor(() => main.evaluate(() => Boolean(globalThis.__velmaraResults)), 'the results model');
      await main.evaluate((g) => globalThis.__velmaraResults.setResults(g), groups);
      await grid.locator('[role="row"][data-index]').first().waitFor();
      await grid.locator('[role="row"][data-index]').nth(1).click();
      await check(main, `${scheme} ${width}: the results`);
      await shot('results');

      await main.getByRole('button', { name: /^Relevant/ }).click();
      await main.getByRole('menu').waitFor();
      await check(main, `${scheme} ${width}: the filter menu`);
      await main.keyboard.press('Escape');

      await main.getByRole('button', { name: 'Process Records' }).click();
      const process = main.locator('.popup[role="dialog"]');
      await process.first().waitFor();
      await check(main, `${scheme} ${width}: the Process popup`);
      await shot('process');
      await main.keyboard.press('Escape');
      await process.first().waitFor({ state: 'detached' });

      await main.getByRole('navigation', { name: 'Menu bar' }).getByRole('button', { name: 'Help' }).click();
      await main.getByRole('menuitem', { name: 'Connect AI Assistant…' }).click();
      const connect = main.getByRole('dialog').filter({ hasText: 'Connect AI Assistant' });
      await connect.getByText(/assistants? connected|No assistant connected/).waitFor();
      await check(main, `${scheme} ${width}: the Connect AI Assistant popup`);
      await connect.getByRole('button', { name: 'Done' }).click();
      await connect.waitFor({ state: 'detached' });
    }

    for (const id of pageIds) {
      await prefs.goto(`http://127.0.0.1:${port}/preferences?page=${id}`);
      await prefs.locator('.page-header h1').waitFor();
      if (id === 'audioData') await prefs.getByText(/files fingerprinted|Counting…/).first().waitFor();
      await check(prefs, `${scheme}: Preferences ${id}`);
      await prefs.screenshot({ path: join(outputs, `${tag}-preferences-${id}.png`) });
    }
  }

  assert.deepEqual(failures, [], `axe found violations:\n${failures.join('\n')}`);
  assert.deepEqual(problems, []);
  console.log(`e2e: no WCAG A/AA violation on ${schemes.length} schemes, two window sizes, every popup and Preferences page`);
});

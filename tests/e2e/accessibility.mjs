// The page read by axe-core with its default rules (every impact, best practices included) on
// all 28 built-in schemes: the start screen with the Search window, the source chooser, the results
// of each kind of search (duplicates, similarity, trim, dead air, cleanup), the filter menu, the
// Process popup, the Connect AI Assistant popup, the Metadata view and the Replace popup, and
// every Preferences page, each with no violation (colour contrast included, so every text reads
// at AA). Six schemes are also read at 1000 × 700 with the update message and photographed; Return
// searches from a radio button of the Search window. axe is injected from the test's own
// node_modules; nothing is fetched. A part "k/n" reads every n-th scheme from the k-th, so the
// schemes can be read by several runs at once. With "long-path" the binary runs from a deep
// folder (an install path far longer than a checkout's), so the Connect popup's snippet, which
// names it, is long too.
// Usage: node accessibility.mjs <velmara binary> [screenshot folder] [part] [long-path]
import assert from 'node:assert/strict';
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { openVelmaraPage, recordPageErrors, rememberDatabase } from './drivers.mjs';
import { launchPage, makeHome, onCleanup, runBrowserTest, startUpdateStub, waitFor } from './harness.mjs';
import { writeLibrary } from './library.mjs';

const axeScript = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
// Read at both sizes too, with the update message, and photographed.
const photographed = ['Default', 'Classic (v1)', 'Pastel Dusk', 'Moss', 'Light Mode', 'VU Meter'];
const sizes = [
  { width: 1400, height: 900 },
  { width: 1000, height: 700 },
];

// Each violation as one line: its rule, its impact and the first few elements it names.
async function violations(page) {
  if (!(await page.evaluate(() => 'axe' in globalThis))) await page.addScriptTag({ path: axeScript });
  const found = await page.evaluate(async () => {
    const result = await globalThis.axe.run(document);
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => `${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`) }));
  });
  return found.map((v) => `${v.id} (${v.impact}): ${v.nodes.join(' | ')}`);
}

// Long names that differ only at their end, in copies that differ only in their extension; each
// kind of search adds what its rows carry (likeness, trims, peaks, cleanup reasons).
function makeGroups(count, kind = 'duplicates') {
  return Array.from({ length: count }, (_, g) =>
    ['wav', 'flac', 'aif'].map((extension, c) => {
      const id = g * 3 + c + 1;
      const row = {
        id,
        path: `/media/sfx/LIBRARY/IMPACTS/METAL/Session ${g}`,
        filename: `WHSHSwsh_Pass Airy Close Fast ${String(g).padStart(2, '0')}.${extension}`,
        algorithm: c === 0 ? ['Keep'] : ['Basic'],
        channels: 2,
        bitdepth: 24,
        samplerate: 96000,
        duration: '0:03.250',
        description: c === 0 ? 'Whoosh pass, airy' : '',
        why: c === 0 ? 'Kept: first in the group' : undefined,
      };
      if (kind === 'similarity') {
        row.algorithm = c === 0 ? ['Keep'] : ['SimilarAudio'];
        row.matches = c === 0 ? { [id + 1]: 97, [id + 2]: 91 } : { [g * 3 + 1]: c === 1 ? 97 : 91 };
      } else if (kind === 'trim') {
        row.algorithm = c === 1 ? ['Keep'] : ['TrimSilence'];
        row.trim = [1.25, 0.5, 0];
      } else if (kind === 'dead air') {
        row.algorithm = c === 2 ? ['Keep'] : ['Silent'];
        if (c === 1) row.peak_db = -71.5;
      } else if (kind === 'cleanup') {
        row.algorithm = [['InvalidPath'], ['Duration', 'FileTags'], ['Keep']][c];
      }
      return row;
    }),
  );
}
const resultKinds = ['duplicates', 'similarity', 'trim', 'dead air', 'cleanup'];
const [part, parts] = (process.argv[4] ?? '1/1').split('/').map(Number);
const longPath = process.argv[5] === 'long-path';

// The binary linked (or copied) under a folder some 200 characters deep, removed at the end.
function deeplyInstalled(binary) {
  const root = mkdtempSync(join(tmpdir(), 'velmara-e2e-install-'));
  onCleanup(() => rmSync(root, { recursive: true, force: true }));
  const folder = join(root, 'Applications and Tools', 'Sound Design Utilities', 'Velmara Library Cleaner', 'Current Release Build', 'bin for this machine');
  mkdirSync(folder, { recursive: true });
  const linked = join(folder, 'velmara');
  try {
    linkSync(binary, linked);
  } catch {
    copyFileSync(binary, linked);
  }
  return linked;
}

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  const library = writeLibrary(join(home, '.config', 'SoundminerV6', 'Databases'), { audioFolder: join(home, 'SFX'), groups: 4 });
  const update = await startUpdateStub({ latest: '9.9.0', changes: ['Faster searches'] });
  const { url, port, browser, page: main, pageErrors: problems } = await openVelmaraPage(longPath ? deeplyInstalled(binary) : binary, home, { update, label: 'main: ' });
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
  const searchWindow = main.getByRole('dialog', { name: 'Search' });
  const offer = main.getByRole('dialog', { name: 'Version 9.9.0 is available' });
  const grid = main.getByRole('grid', { name: 'Results' });
  const footer = main.locator('footer');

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

  await prefs.getByRole('heading', { name: 'Color scheme' }).waitFor();
  const offered = await prefs.locator('optgroup[label="Default Schemes"] option').allTextContents();
  assert.equal(offered.length, 28, 'every built-in scheme is offered');
  const schemes = offered.filter((_, index) => index % parts === part - 1);
  const pageButtons = prefs.getByRole('navigation').getByRole('button');
  const pageCount = await pageButtons.count();

  for (const scheme of schemes) {
    await pageButtons.filter({ hasText: 'Appearance' }).click();
    await prefs.getByLabel('Scheme', { exact: true }).selectOption(scheme);
    const primary = await prefs.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--primary-bg').trim());
    await waitFor(async () => (await main.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--primary-bg').trim())) === primary, `${scheme} in the main window`);
    const tag = scheme.toLowerCase().replace(/\W+/g, '-');
    const photo = photographed.includes(scheme);

    for (const { width, height } of photo ? sizes : sizes.slice(0, 1)) {
      await main.setViewportSize({ width, height });
      const where = (state) => `${scheme} ${width}: ${state}`;
      const shot = (name) => (photo ? main.screenshot({ path: join(outputs, `${tag}-${width}-${name}.png`) }) : undefined);
      // The start screen: the update offer over the Search window, then the Search window alone.
      if (photo) {
        await main.reload();
        await offer.waitFor();
        await check(main, where('the update message'));
        await shot('message');
        await offer.getByRole('button', { name: 'Cancel' }).click();
      } else {
        await main.keyboard.press('Control+s');
      }
      await searchWindow.waitFor();
      await searchWindow.getByRole('button', { name: 'Duplicates' }).click();
      await check(main, where('the start screen'));
      await shot('start');

      // The source chooser, over the Search window.
      await main.getByTitle('Choose a Soundminer database or folders to search').click();
      const chooser = main.getByRole('dialog', { name: 'Choose a Soundminer database or folders to search' });
      await chooser.getByRole('option').first().waitFor();
      await check(main, where('the source chooser'));
      await shot('chooser');
      await main.keyboard.press('Escape');
      await chooser.waitFor({ state: 'detached' });

      // A real Duplicates search puts the window in processing mode; each kind of results follows.
      await main.keyboard.press('Enter');
      await searchWindow.waitFor({ state: 'detached' });
      await grid.locator('[role="row"][data-index]').filter({ hasNotText: 'WHSHSwsh' }).first().waitFor();
      for (const kind of resultKinds) {
        await main.evaluate((g) => globalThis.__velmaraResults.setResults(g), makeGroups(12, kind));
        await grid.locator('[role="row"][data-index]').nth(1).click();
        await check(main, where(`the ${kind} results`));
        await shot(`results-${kind.replace(' ', '-')}`);
      }

      await main.getByRole('button', { name: /^Relevant/ }).click();
      await main.getByRole('menu').waitFor();
      await check(main, where('the filter menu'));
      await main.keyboard.press('Escape');

      await footer.getByRole('button', { name: 'Process Records' }).click();
      const process = main.locator('.popup[role="dialog"]');
      await process.first().waitFor();
      await check(main, where('the Process popup'));
      await shot('process');
      await main.keyboard.press('Escape');
      await process.first().waitFor({ state: 'detached' });

      await main.getByRole('navigation', { name: 'Menu bar' }).getByRole('button', { name: 'Help' }).click();
      await main.getByRole('menuitem', { name: 'Connect AI Assistant…' }).click();
      const connect = main.getByRole('dialog').filter({ hasText: 'Connect AI Assistant' });
      await connect.getByText(/assistants? connected|No assistant connected/).waitFor();
      if (longPath) assert.match(await connect.locator('pre').textContent(), /bin for this machine\/velmara/, 'the snippet names the long path');
      await check(main, where('the Connect AI Assistant popup'));
      await shot('connect');
      await connect.getByRole('button', { name: 'Done' }).click();
      await connect.waitFor({ state: 'detached' });

      // The Metadata view of a real metadata search (every file path holds "SFX"), then its popup.
      await main.keyboard.press('Control+s');
      await searchWindow.waitFor();
      await searchWindow.getByRole('button', { name: 'Metadata' }).click();
      await searchWindow.getByPlaceholder('Text to find').fill('SFX');
      await main.keyboard.press('Enter');
      await grid.locator('mark').first().waitFor();
      await check(main, where('the Metadata view'));
      await shot('metadata');
      await footer.getByRole('button', { name: 'Replace Metadata' }).click();
      const replace = main.getByRole('dialog', { name: 'Replace Metadata' });
      await replace.waitFor();
      await check(main, where('the Replace popup'));
      await shot('replace');
      await main.keyboard.press('Escape');
      await replace.waitFor({ state: 'detached' });
    }

    for (let index = 0; index < pageCount; index++) {
      const button = pageButtons.nth(index);
      const label = (await button.textContent()).trim();
      await button.click();
      await waitFor(() => button.evaluate((element) => element.classList.contains('active')), `the Preferences page ${label}`);
      const id = await prefs.locator('.page[data-page]').getAttribute('data-page');
      if (id === 'audioData') await prefs.getByText(/files fingerprinted|Counting…/).first().waitFor();
      await check(prefs, `${scheme}: Preferences ${label}`);
      if (photo) await prefs.screenshot({ path: join(outputs, `${tag}-preferences-${id}.png`) });
    }
  }

  assert.deepEqual(failures, [], `axe found violations:\n${failures.join('\n')}`);
  assert.deepEqual(problems, []);
  console.log(`e2e: no axe violation on ${schemes.length} of the ${offered.length} schemes (part ${part}/${parts}), every view, popup and Preferences page`);
});

// Deep Clean and Similarity in a real browser against the real back end, over the audio corpus
// (tests/support/make_audio_corpus) recorded in a Soundminer database: each search is set up and
// run from the Search window, and the results table must show the corpus's findings, groups,
// reasons and values: the dual-mono file, the silent file, the trim lengths, the downsample
// targets, the copies of the source alike to its kept copy, and the clips inside it.
// Screenshots of each result.
// The corpus comes from VELMARA_AUDIO_CORPUS (the CTest fixture) or is made here.
// Usage: node audio_search.mjs <velmara binary> [screenshot folder]
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { openVelmaraPage, rememberDatabase } from './drivers.mjs';
import { launchPage, makeHome, runBrowserTest } from './harness.mjs';
import { writeRecords } from './library.mjs';

const makeCorpus = join(dirname(fileURLToPath(import.meta.url)), '..', 'support', 'make_audio_corpus');

// corpus.tsv: file, exact, similar, subset, channels, rate, duration (M:SS.mmm), note.
function readCorpus(folder) {
  return readFileSync(join(folder, 'corpus.tsv'), 'utf8')
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => {
      const [name, exact, similar, subset, channels, rate, duration, note = ''] = line.split('\t');
      const [minutes, seconds] = duration.split(':');
      return { name, exact, similar, subset, channels: Number(channels), rate: Number(rate), duration, seconds: 60 * Number(minutes) + Number(seconds), note };
    });
}

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  let corpus = process.env.VELMARA_AUDIO_CORPUS;
  if (!corpus) {
    corpus = join(home, 'corpus');
    execFileSync(makeCorpus, [corpus], { stdio: 'inherit' });
  }
  // The searches only read the files, so the records point at the corpus where it is.
  const files = readCorpus(corpus);
  const databases = join(home, '.config', 'SoundminerV6', 'Databases');
  const library = writeRecords(
    databases,
    'Corpus',
    files.map((f) => ({ folder: corpus, filename: f.name, seconds: f.seconds, duration: f.duration, channels: f.channels, rate: f.rate, bits: 16, category: 'Corpus', description: '' })),
  );
  const named = (predicate) => files.filter(predicate).map((f) => f.name).sort();

  const { url, page, pageErrors } = await openVelmaraPage(binary, home);
  // Tall enough that every row of a result is drawn at once.
  await page.setViewportSize({ width: 1400, height: 1600 });
  await rememberDatabase(page, library);
  await launchPage(page, url);
  const searchWindow = page.getByRole('dialog', { name: 'Search' });
  await searchWindow.waitFor();

  // Sets the search up in the Search window with `choose`, runs it and waits until it is done.
  async function runSearch(choose) {
    if ((await searchWindow.count()) === 0) {
      await page.getByTitle('Run this search').click();
      await searchWindow.waitFor();
    }
    await choose();
    // The progress view may come and go between two looks, so a watcher notes that it came.
    await page.evaluate(() => {
      window.progressSeen = false;
      const seen = () => document.querySelector('[aria-label="Search progress"]') !== null;
      new MutationObserver((_, observer) => {
        if (!seen()) return;
        window.progressSeen = true;
        observer.disconnect();
      }).observe(document.body, { subtree: true, childList: true });
    });
    await searchWindow.getByRole('button', { name: 'Search', exact: true }).click();
    await page.waitForFunction(() => window.progressSeen && document.querySelector('[aria-label="Search progress"]') === null, null, {
      timeout: 240000,
    });
    const dialogs = page.getByRole('dialog');
    if ((await dialogs.count()) > 0) throw new Error(`the search ended with a message: ${await dialogs.first().innerText()}`);
  }
  const choice = (group, name) => searchWindow.getByRole('radiogroup', { name: group }).getByRole('radio', { name, exact: true });
  async function pick(group, name) {
    await choice(group, name).click();
  }

  // The drawn rows: file name, check, Why, the "%", Trim and Peak cells, and whether the row starts
  // a group.
  async function tableRows() {
    await page.locator('[role="grid"] [role="row"][data-index]').first().waitFor();
    return page.locator('[role="grid"]').evaluate((grid) => {
      // A header's first word, without the sort mark.
      const headers = [...grid.querySelectorAll('[role="columnheader"]')].map((h) => h.textContent.trim().split(/\s+/)[0]);
      return [...grid.querySelectorAll('[role="row"][data-index]')]
        .sort((a, b) => Number(a.dataset.index) - Number(b.dataset.index))
        .map((row) => {
          const cells = [...row.querySelectorAll('[role="gridcell"]')];
          const cell = (header) => {
            const at = headers.indexOf(header);
            return at < 0 || !cells[at] ? '' : cells[at].textContent.trim();
          };
          const box = row.querySelector('[role="checkbox"]');
          return {
            name: box.getAttribute('aria-label'),
            checked: box.getAttribute('aria-checked') === 'true',
            why: row.querySelector('.why')?.textContent.trim() ?? '',
            reasons: [...row.querySelectorAll('.icons .icon')].map((icon) => icon.getAttribute('title')),
            likeness: cell('%'),
            trim: cell('Trim'),
            peak: cell('Peak'),
            first: row.classList.contains('first'),
          };
        });
    });
  }
  // Groups of drawn rows, split where a row starts a group.
  function groupsOf(rows) {
    const groups = [];
    for (const row of rows) {
      if (row.first || groups.length === 0) groups.push([]);
      groups.at(-1).push(row);
    }
    return groups;
  }
  const names = (rows) => rows.map((r) => r.name).sort();

  // Deep Clean, one check at a time.
  const deepClean = async (mode) => {
    await searchWindow.getByRole('button', { name: /^Cleanup/ }).click();
    await pick('Depth', 'Deep');
    await pick('Deep Clean', mode);
  };
  const marked = async (shot) => {
    const rows = (await tableRows()).filter((r) => r.why !== '');
    await page.screenshot({ path: join(outputs, shot) });
    return rows;
  };

  await runSearch(() => deepClean('Dual Mono'));
  let rows = await marked('dual-mono.png');
  assert.deepEqual(names(rows), named((f) => f.note === 'dual_mono'));
  assert.equal(rows[0].why, 'Dual mono: one channel adds nothing · convert to mono');

  await runSearch(() => deepClean('Dead Air'));
  rows = await marked('dead-air.png');
  assert.deepEqual(names(rows), named((f) => f.note === 'silent'));
  assert.equal(rows[0].why, 'Silent (no signal)');
  assert.equal(rows[0].peak, '−∞');

  await runSearch(() => deepClean('Trim'));
  rows = await marked('trim.png');
  assert.deepEqual(names(rows), named((f) => f.note.startsWith('trim=')));
  for (const row of rows) {
    const [head, tail] = files.find((f) => f.name === row.name).note.slice(5).split(',').map(Number);
    assert.equal(row.why, `Trim ${head.toFixed(1)} s from the head · ${tail.toFixed(1)} s from the tail`);
    assert.equal(row.trim, `${(head + tail).toFixed(1)} s`);
  }

  await runSearch(() => deepClean('Downsample'));
  rows = await marked('downsample.png');
  assert.deepEqual(names(rows), named((f) => f.note.startsWith('downsample=')));
  for (const row of rows) {
    const file = files.find((f) => f.name === row.name);
    assert.match(row.why, new RegExp(`^Sound up to [\\d.]+ kHz · ${file.rate / 1000}k → 48k$`), row.name);
  }

  // Similar at 80 % (the page's Similar leaves clips out): every copy of the source (other
  // containers, re-encodes, resamples, gain changes) in one group, alike to the kept copy by at
  // least 80 %; the one-shot pair in another, and the two clips, copies of each other, in a third.
  await runSearch(async () => {
    await searchWindow.getByRole('button', { name: /^Duplicates/ }).click();
    await pick('Depth', 'Deep');
    await pick('Similarity', 'Similar');
  });
  let groups = groupsOf(await tableRows()).filter((g) => g.length > 1);
  await page.screenshot({ path: join(outputs, 'similar.png') });
  const similarGroups = [...new Set(files.map((f) => f.similar).filter((g) => g !== '-'))].map((g) => named((f) => f.similar === g));
  similarGroups.push(named((f) => f.note.startsWith('clip@')));
  assert.deepEqual(groups.map(names).sort(), similarGroups.sort(), 'the Similar groups');
  for (const group of groups) {
    const [keeper, ...others] = group;
    assert.equal(keeper.likeness, 'Keep', `${keeper.name} is its group's kept file`);
    assert.equal(keeper.checked, false);
    for (const row of others) {
      assert.ok(row.checked, `${row.name} is marked`);
      assert.ok(row.reasons.includes('Similar Audio'), `${row.name} is marked as similar audio`);
      assert.notEqual(row.why, '', `${row.name} says why`);
      const percent = Number(row.likeness.replace(/^~/, '').replace('%', ''));
      assert.ok(percent >= 80 && percent <= 100, `${row.name} is ${row.likeness} alike`);
    }
  }

  // Subset: the clips inside the source, each marked as a clip of its group's kept file; the
  // lossless copies of the source grouped as identical.
  await runSearch(() => pick('Similarity', 'Subset'));
  groups = groupsOf(await tableRows()).filter((g) => g.length > 1);
  await page.screenshot({ path: join(outputs, 'subset.png') });
  const clips = named((f) => f.note.startsWith('clip@'));
  const clipRows = groups.flat().filter((r) => clips.includes(r.name));
  assert.deepEqual(names(clipRows), clips, 'both clips are found');
  for (const group of groups) {
    for (const row of group.slice(1)) {
      if (!clips.includes(row.name)) continue;
      assert.ok(row.checked, `${row.name} is marked`);
      assert.equal(row.why, `Clip of ${group[0].name}`);
      assert.ok(row.reasons.includes('Audio Contained in Longer File'));
      assert.ok(group[0].name.startsWith('source'), `${row.name} lies in a copy of the source`);
    }
  }
  const lossless = named((f) => f.subset === 'src');
  assert.ok(
    groups.some((g) => lossless.every((name) => g.some((r) => r.name === name))),
    'the lossless copies of the source are one group',
  );

  assert.deepEqual(pageErrors, []);
  console.log('e2e: Dual Mono, Dead Air, Trim, Downsample, Similar and Subset over the audio corpus');
});

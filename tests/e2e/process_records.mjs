// Process Records in a real browser against the real back end: a Duplicates search on real
// files, the popup's counts and choices, processing to a safety copy with the Trash (the copy
// opens, the rows go, the removed files are in the trash and the kept ones untouched; a removed
// copy's file that another record still names stays, and the page says so and why, after the run
// and again from the top bar's outcome line), then dual-mono and trim rows set through the
// results model come back converted and trimmed.
// Usage: node process_records.mjs <velmara binary> [screenshot folder]
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';

import { openVelmaraPage, rememberDatabase, searchFrom } from './drivers.mjs';
import { launchPage, makeHome, runBrowserTest, waitFor } from './harness.mjs';
import { wavBytes, writeLibrary } from './library.mjs';

const count = (dbPath) => Number(execFileSync('sqlite3', [dbPath, 'SELECT COUNT(*) FROM justinmetadata']).toString().trim());

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  const databases = join(home, '.config', 'SoundminerV6', 'Databases');
  const library = writeLibrary(databases, { audioFolder: join(home, 'SFX'), groups: 6, records: 60 });
  const marked = library.duplicateGroups.reduce((sum, group) => sum + group.length - 1, 0);
  // The first pair's removed copy gets a record of its own after the search (another program
  // adds it): the results don't show it, and the run leaves that file in place.
  const [stillNamedPair, ...realPairs] = library.duplicateGroups.filter((group) => group.every((path) => existsSync(path)));
  const stillNamed = stillNamedPair.find((path) => path.includes('Field Recordings'));
  const addRecordNaming = (path) =>
    execFileSync('sqlite3', ['-cmd', '.timeout 60000', library.dbPath], {
      input: `INSERT INTO justinmetadata (Filename, Pathname, FilePath, Description, Duration, Channels, SampleRate, BitDepth)
        VALUES ('${basename(path)}', '${dirname(path)}/', '${path}', 'Another take', '0:09.000', 2, 48000, 16);`,
    });
  const records = library.records + 1;
  const before = new Map(realPairs.flat().map((path) => [path, readFileSync(path)]));

  const { url, page, pageErrors } = await openVelmaraPage(binary, home);
  await rememberDatabase(page, library);
  await launchPage(page, url);
  const searchWindow = await searchFrom(page, 'Duplicates');
  await page.getByText(`${marked} marked for processing`).waitFor();
  addRecordNaming(stillNamed);

  // The popup from the footer: counts, the copy's name, the file choice.
  await page.getByRole('button', { name: 'Process Records', exact: true }).click();
  const popup = page.getByRole('dialog', { name: 'Process Records' });
  await popup.waitFor();
  await popup.getByText(`${marked} records to remove`).waitFor();
  await popup.getByText('Library_thinned.sqlite').waitFor();
  await popup.getByRole('radio', { name: 'Trash' }).click();
  const go = popup.getByRole('button', { name: `Remove ${marked} records` });
  await go.waitFor();
  await page.screenshot({ path: join(outputs, 'popup.png') });
  await go.click();

  // The confirmation, then the run on the copy.
  const confirmation = page.getByRole('dialog').filter({ hasText: `Remove ${marked} record(s); their audio files are moved to the Trash.` });
  await confirmation.waitFor();
  await page.screenshot({ path: join(outputs, 'confirm.png') });
  await confirmation.getByRole('button', { name: 'Process' }).click();
  // What the run did, as the reply counts it, and the file it left in place with its reason.
  const outcome = page.getByRole('dialog').filter({ hasText: `${marked} records removed` });
  await outcome.waitFor();
  const outcomeText = await outcome.locator('.text').textContent();
  assert.ok(outcomeText.startsWith(`${marked} records removed · `), outcomeText);
  assert.match(outcomeText, / · [\d,]+ files? moved to the Trash · /);
  assert.match(outcomeText, / · [\d,]+ files? kept in place\.\n\n[\d,]+ files? (was|were) left in place:\n/);
  assert.ok(outcomeText.includes(`${stillNamed}: `), `the kept file and why: ${outcomeText}`);
  await page.screenshot({ path: join(outputs, 'outcome.png') });
  await outcome.getByRole('button', { name: 'OK' }).click();
  const copyPath = join(databases, 'Library_thinned.sqlite');
  await waitFor(async () => (await page.evaluate(() => JSON.parse(localStorage.getItem('database'))?.url)) === `sqlite://${copyPath}`, 'the copy to open', 60000);
  await page.screenshot({ path: join(outputs, 'after-removal.png') });
  assert.equal(count(library.dbPath), records, 'the original database is untouched');
  assert.equal(count(copyPath), records - marked, 'the copy lost the removed records');
  const trash = join(home, '.local', 'share', 'Trash', 'files');
  const trashed = new Set(existsSync(trash) ? readdirSync(trash) : []);
  for (const pair of realPairs) {
    const left = pair.filter((path) => existsSync(path));
    assert.equal(left.length, 1, `one copy of ${basename(pair[0])} stays`);
    assert.deepEqual(readFileSync(left[0]), before.get(left[0]), 'the kept file is untouched');
    assert.ok([...trashed].some((name) => name.startsWith(basename(pair[0]).replace('.wav', ''))), `${basename(pair[0])} is in the trash`);
  }
  await page.getByText('0 marked for processing').waitFor();
  assert.ok(existsSync(stillNamed), 'the file another record names stays');
  // The outcome stays readable from the top bar.
  await page.getByRole('button', { name: new RegExp(`^Last run: ${marked} records removed`) }).click();
  const again = page.getByRole('dialog').filter({ hasText: stillNamed });
  await again.waitFor();
  await again.getByRole('button', { name: 'OK' }).click();
  assert.equal(await page.locator('[role="grid"] [role="row"][data-index]').count(), library.duplicateGroups.length, 'only the kept rows stay');
  // The kept rows read as kept now that their copies are gone, not as duplicates.
  assert.equal(await page.locator('[role="grid"] .why', { hasText: 'Kept: its copies were removed' }).count(), library.duplicateGroups.length);

  // Dual-mono and trim rows through the results model, processed with "~".
  const stereo = join(home, 'SFX', 'Jobs', 'Stereo Tone.wav');
  const padded = join(home, 'SFX', 'Jobs', 'Padded Tone.wav');
  execFileSync('mkdir', ['-p', dirname(stereo)]);
  writeFileSync(stereo, wavBytes({ seconds: 0.5, channels: 2 }));
  const silence = Buffer.alloc(48000 * 2);
  const tone = wavBytes({ seconds: 0.3, channels: 1 });
  const body = Buffer.concat([silence, tone.subarray(44), silence]);
  const header = Buffer.from(tone.subarray(0, 44));
  header.writeUInt32LE(36 + body.length, 4);
  header.writeUInt32LE(body.length, 40);
  writeFileSync(padded, Buffer.concat([header, body]));
  // Their records in the copy now open: the back end reads the rows again before it changes them.
  const quote = (text) => `'${text.replaceAll("'", "''")}'`;
  const insert = (id, path, channels) =>
    `INSERT INTO justinmetadata (recid, Filename, Pathname, FilePath, Channels) VALUES (${id}, ${quote(basename(path))}, ${quote(dirname(path))}, ${quote(path)}, ${channels});`;
  execFileSync('sqlite3', ['-bail', copyPath], { input: insert(9001, stereo, 2) + insert(9002, padded, 1) });
  await page.evaluate(
    ({ stereo, padded }) => {
      const row = (id, path, algorithm, channels) => ({
        id, path: path.slice(0, path.lastIndexOf('/')), filename: path.slice(path.lastIndexOf('/') + 1), algorithm,
        channels, bitdepth: 16, samplerate: 48000, duration: '0:01.000', description: '',
      });
      // Rows of the copy now open, as a search of it would have found them.
      const open = JSON.parse(localStorage.getItem('database'));
      globalThis.__velmaraResults.replaceGroups(
        [[row(9001, stereo, ['DualMono', 'Keep'], 2)], [row(9002, padded, ['TrimSilence', 'Keep'], 1)]],
        { url: open.url, open: open.openId },
      );
    },
    { stereo, padded },
  );
  await page.getByText('Stereo Tone.wav').waitFor();
  await page.keyboard.press('~');
  const files = page.getByRole('dialog', { name: 'Process Files' });
  await files.waitFor();
  await files.getByText('1 dual mono file to convert to mono').waitFor();
  await files.getByText('1 file to trim').waitFor();
  await page.screenshot({ path: join(outputs, 'files-popup.png') });
  await files.getByRole('button', { name: 'Convert 1 file to mono and trim 1 file' }).click();
  await page.getByRole('dialog').filter({ hasText: 'Convert 1 dual mono file(s) to mono' }).getByRole('button', { name: 'Process' }).click();
  const report = page.getByRole('dialog').filter({ hasText: '1 Dual Mono file(s) converted to Mono.' });
  await report.waitFor();
  await page.screenshot({ path: join(outputs, 'report.png') });
  await report.getByRole('button', { name: 'OK' }).click();
  await page.getByRole('dialog').filter({ hasText: '1 file(s) trimmed.' }).getByRole('button', { name: 'OK' }).click();
  assert.equal(readFileSync(stereo).readUInt16LE(22), 1, 'the dual-mono file is mono now');
  assert.ok(readFileSync(padded).length < header.length + body.length, 'the padded file is trimmed');
  await page.screenshot({ path: join(outputs, 'after-files.png') });
  assert.deepEqual(pageErrors, []);
  console.log('e2e: Process Records to a copy with the Trash, conversions and trims');
});

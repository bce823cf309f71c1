// The waveform panel in a real browser against the real back end on SDL's dummy audio driver:
// a clicked row shows its lanes and ruler, a TrimSilence row its shading and Trim line; Space
// plays and the playhead moves, a click at 40 % moves it, the end brings it back; a row clicked
// while a slow read runs drops the stale answer; a re-rank keeps the shown row marked in the
// table; results that replace the shown ones (Load Results) clear the panel, and a read still
// running for the old row never shows.
// Usage: node waveform_panel.mjs <velmara binary> [screenshot folder]
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { openVelmaraPage, skipFirstRunReminder } from './drivers.mjs';
import { launchPage, makeHome, runBrowserTest, waitFor } from './harness.mjs';

const sox = (...args) => execFileSync('sox', args, { stdio: 'ignore' });

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  const folder = join(home, 'SFX');
  mkdirSync(folder, { recursive: true });
  // 1 s of silence, 3 s of a tone, 1 s of silence; a stereo tone; a long file that takes a while.
  sox('-n', '-r', '48000', '-c', '1', '-b', '16', join(folder, 'Padded Tone.wav'), 'synth', '3', 'sine', '330', 'vol', '0.6', 'pad', '1', '1');
  sox('-n', '-r', '48000', '-c', '2', '-b', '16', join(folder, 'Stereo Tone.wav'), 'synth', '5', 'sine', '440', 'sine', '660', 'vol', '0.5');
  sox('-n', '-r', '96000', '-c', '2', '-b', '24', join(folder, 'Long Rain.flac'), 'synth', '180', 'pinknoise', 'vol', '0.3');

  const { url, page, pageErrors } = await openVelmaraPage(binary, home, { env: { SDL_AUDIODRIVER: 'dummy' } });
  await skipFirstRunReminder(page);
  await launchPage(page, url);
  await waitFor(() => page.evaluate(() => Boolean(globalThis.__velmaraResults)), 'the results model');
  // Loads a result set (as Load Results does); ids from `first` on.
  const loadResults = (first) =>
    page.evaluate(
      ({ folder, first }) => {
        const row = (id, filename, algorithm, channels, samplerate) => ({
          id: first + id, path: folder, filename, algorithm, channels, bitdepth: 16, samplerate, duration: '0:05.000', description: '',
        });
        // Each keeper has a duplicate to remove, so every group is among the relevant results.
        globalThis.__velmaraResults.replaceGroups([
          [row(1, 'Stereo Tone.wav', ['Keep'], 2, 48000), row(11, 'Stereo Tone copy.wav', ['Basic'], 2, 48000)],
          [row(2, 'Padded Tone.wav', ['Keep', 'TrimSilence'], 1, 48000), row(12, 'Padded Tone copy.wav', ['Basic'], 1, 48000)],
          [row(3, 'Long Rain.flac', ['Keep'], 2, 96000), row(13, 'Long Rain copy.flac', ['Basic'], 2, 96000)],
        ]);
      },
      { folder, first },
    );
  await loadResults(0);
  if (await page.getByRole('dialog', { name: 'Search' }).count()) await page.keyboard.press('Escape');

  const panel = page.getByRole('region', { name: 'Waveform' });
  await panel.getByText('Click a row to see its waveform.').waitFor();
  const grid = page.getByRole('grid', { name: 'Results' });
  const rowNamed = (name) => grid.locator('[role="row"][data-index]').filter({ has: page.locator(`.cell.filename[title="${name}"]`) });
  const playhead = panel.locator('.playhead');
  const headPercent = async () => parseFloat(await playhead.evaluate((element) => element.style.left));
  // How many canvas pixels are painted in the wave's colour, and in the shading's.
  const painted = () =>
    panel.locator('canvas').evaluate((canvas) => {
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let wave = 0;
      let shade = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (data[i + 3] === 0) continue;
        if (data[i] > 150 && data[i + 1] > 100 && data[i + 2] < 80) wave++;
        else if (data[i] > data[i + 1] + 30 && data[i] > data[i + 2] + 30) shade++;
      }
      return { wave, shade, width: canvas.width };
    });

  // A plain row: two lanes and the ruler, no Trim line.
  await rowNamed('Stereo Tone.wav').click();
  await panel.getByText('0:05.000 · Stereo · 48 kHz').waitFor();
  assert.equal(await panel.getByText(/^Trim/).count(), 0, 'a row without TrimSilence has no Trim line');
  const stereo = await painted();
  assert.ok(stereo.wave > stereo.width, `the lanes are drawn (${stereo.wave} pixels)`);
  await page.screenshot({ path: join(outputs, 'stereo.png') });

  // A TrimSilence row: the cut silence shaded and the Trim line.
  await rowNamed('Padded Tone.wav').click();
  await panel.getByText('0:05.000 · Mono · 48 kHz').waitFor();
  const trimLine = panel.getByText(/^Trim: 0:05\.000 → /);
  await trimLine.waitFor();
  assert.match(await trimLine.getAttribute('title'), /^Shaded: what processing will cut \(2 cuts\)/);
  const padded = await painted();
  assert.ok(padded.shade > 0, 'the cuts are shaded');
  await page.screenshot({ path: join(outputs, 'trim.png') });

  // Space plays from the playhead and the playhead moves.
  await rowNamed('Stereo Tone.wav').click();
  await panel.getByText('0:05.000 · Stereo · 48 kHz').waitFor();
  assert.equal(await headPercent(), 0);
  await page.keyboard.press('Space');
  await waitFor(async () => (await headPercent()) > 5, 'the playhead to move');
  await page.screenshot({ path: join(outputs, 'playing.png') });

  // A click at 40 % while playing carries on from there.
  const picture = panel.locator('.picture');
  const box = await picture.boundingBox();
  await picture.click({ position: { x: box.width * 0.4, y: box.height / 2 } });
  const afterClick = await headPercent();
  assert.ok(afterClick >= 39.5 && afterClick < 55, `the playhead jumps to 40 % (${afterClick})`);
  await waitFor(async () => (await headPercent()) > afterClick + 5, 'playing to carry on from 40 %');

  // The end: the playhead returns to where this play started (40 %).
  await waitFor(async () => !(await playhead.evaluate((element) => element.classList.contains('playing'))), 'the end of the sound', 20000);
  const back = await headPercent();
  assert.ok(Math.abs(back - 40) < 0.6, `the playhead returns to 40 % (${back})`);
  await page.screenshot({ path: join(outputs, 'ended.png') });

  // A row clicked while a slow read runs: the stale answer is dropped, the new row is shown.
  await rowNamed('Long Rain.flac').click();
  await rowNamed('Padded Tone.wav').click();
  await panel.getByText('0:05.000 · Mono · 48 kHz').waitFor();
  await waitFor(async () => (await panel.getByText('Reading…').count()) === 0, 'the read to finish', 60000);
  assert.equal(await panel.getByText(/Couldn't read|3:00/).count(), 0, 'the stale answer is not shown');
  assert.equal(await panel.locator('.name').textContent(), 'Padded Tone.wav');
  await page.screenshot({ path: join(outputs, 'stale-dropped.png') });

  // A re-rank puts the groups' returned copies in place: the table still marks the shown row.
  await page.evaluate((folder) => {
    const row = (id, filename, algorithm) => ({
      id, path: folder, filename, algorithm, channels: 1, bitdepth: 16, samplerate: 48000, duration: '0:05.000', description: '',
    });
    globalThis.__velmaraResults.applyReranked([[row(12, 'Padded Tone copy.wav', ['Keep']), row(2, 'Padded Tone.wav', ['Basic', 'TrimSilence'])]]);
  }, folder);
  await waitFor(async () => (await rowNamed('Padded Tone.wav').getAttribute('class')).includes('waveform'), 'the re-ranked row to be marked');
  assert.equal(await grid.locator('[role="row"].waveform').count(), 1, 'one row is marked');
  assert.equal(await panel.locator('.name').textContent(), 'Padded Tone.wav');
  await page.screenshot({ path: join(outputs, 'reranked.png') });

  // Other results replace these while the long file is read: the panel is cleared, and the read's
  // answer, when it comes, is not drawn.
  const longRead = page.waitForResponse(
    (response) => response.url().endsWith('/invoke/get_waveform') && response.request().postData().includes('Long Rain'),
    { timeout: 120000 },
  );
  await rowNamed('Long Rain.flac').click();
  await panel.getByText('Reading…').waitFor();
  await loadResults(100);
  await panel.getByText('Click a row to see its waveform.').waitFor();
  assert.equal(await panel.locator('.name').count(), 0, 'no row of the earlier results is named');
  await (await longRead).finished();
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  assert.equal(await panel.getByText('Click a row to see its waveform.').count(), 1, 'the old row\'s answer is dropped');
  assert.equal((await painted()).wave, 0, 'nothing of the old row is drawn');
  await page.screenshot({ path: join(outputs, 'replaced.png') });

  // The long file itself reads in full.
  await rowNamed('Long Rain.flac').click();
  await panel.getByText('3:00.000 · Stereo · 96 kHz').waitFor();
  await page.screenshot({ path: join(outputs, 'long.png') });
  assert.deepEqual(pageErrors, []);
  console.log('e2e: waveform panel with lanes, trim shading, playback, seek and stale answers');
});

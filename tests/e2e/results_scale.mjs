// The results table at scale in headless Chromium: a search reply of 200,000 rows parsed and
// drawn (fed to the page's results model, and answering a real Duplicates search from the
// Search window), the rows in the document while scrolling, and the page's memory for 1,000,000
// rows with its sort and toggle times, the longest task while a search reply arrives, and a
// million-row reply's rows painted after its last byte, with the gauge never at 100 % before. The
// rows are synthetic; the figures are printed, not asserted. What is asserted: the table keeps a
// bounded number of rows in the document, a check change reaches the counts, and the last of a
// million rows can be scrolled to at text sizes 12 and 20.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { loadavg } from 'node:os';
import { join } from 'node:path';

import { openVelmaraPage, skipFirstRunReminder } from './drivers.mjs';
import { launchPage, makeHome, onCleanup, runBrowserTest, waitFor } from './harness.mjs';
import { writeLibrary } from './library.mjs';

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(0)} ms`;
const load = () => `load average ${loadavg().map((n) => n.toFixed(2)).join(', ')}`;

// A reply like the search's: groups of two or three copies, the first kept.
function makeGroups(count) {
  const groups = [];
  let id = 1;
  for (let g = 0; id <= count; g++) {
    const copies = 2 + (g % 2);
    const group = [];
    for (let c = 0; c < copies && id <= count; c++, id++)
      group.push({
        id,
        path: `/media/sd/Library ${g % 40}/Set ${c}`,
        filename: `Gen ${String(g).padStart(7, '0')}.wav`,
        algorithm: c === 0 ? ['Keep'] : ['Basic'],
        channels: 2,
        bitdepth: 24,
        samplerate: 48000,
        duration: `0:${String(1 + (g % 50)).padStart(2, '0')}.000`,
        description: c === 0 ? `Generated ${g % 97}` : '',
        why: c === 0 ? 'Kept: Description is not empty' : 'Lost: Description is empty',
      });
    groups.push(group);
  }
  return groups;
}

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  const library = writeLibrary(join(home, '.config', 'SoundminerV6', 'Databases'), { audioFolder: join(home, 'SFX'), groups: 4 });
  const { url, browser: context, page } = await openVelmaraPage(binary, home);
  await skipFirstRunReminder(page);
  await launchPage(page, url);
  await waitFor(() => page.evaluate(() => Boolean(globalThis.__velmaraResults)), 'the results model');
  // The Search window opens on a start without a source; the table is measured without it.
  const searchWindow = page.getByRole('dialog', { name: 'Search' });
  await searchWindow.waitFor();
  await page.keyboard.press('Escape');
  await waitFor(async () => (await searchWindow.count()) === 0, 'the Search window to close');
  const cdp = await context.newCDPSession(page);
  const collect = () => cdp.send('HeapProfiler.collectGarbage');
  const heap = async () => {
    await collect();
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };
  console.log(`load average ${loadavg().map((n) => n.toFixed(2)).join(', ')}`);

  // The reply's JSON text, built in the page, stays there for the runs.
  const makeReply = (rowCount) => page.evaluate(`globalThis.__replyText = JSON.stringify((${makeGroups})(${rowCount})), 0`);

  // One reply from its arrival as text to the frame that paints its rows: the parse, the
  // model's work, and the table's first drawing and layout. Starts from no results with the
  // garbage of earlier runs collected, as a search reply would.
  const firstPaint = async () => {
    await page.evaluate(() => globalThis.__velmaraResults.clearResults());
    await collect();
    return page.evaluate(async () => {
      // Resolves after the frame that follows the reply: the frame that paints the rows.
      const painted = new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const start = performance.now();
      const groups = JSON.parse(globalThis.__replyText);
      const parsed = performance.now();
      globalThis.__velmaraResults.setResults(groups);
      const stored = performance.now();
      await painted;
      return {
        parse: parsed - start,
        store: stored - parsed,
        total: performance.now() - start,
        rows: document.querySelectorAll('[role="row"][data-index]').length,
      };
    });
  };

  const runs = [];
  await makeReply(200000);
  for (let i = 0; i < 5; i++) runs.push(await firstPaint());
  assert.ok(runs.every((run) => run.rows > 0), 'rows are drawn');
  const phase = (name) => ms(median(runs.map((run) => run[name])));
  console.log(
    `200,000 rows: first rows painted ${phase('total')} after the reply (median of ${runs.length}: parse ${phase('parse')}, model ${phase('store')}; runs ${runs.map((run) => run.total.toFixed(0)).join(', ')} ms)`,
  );
  await page.screenshot({ path: join(outputs, 'results-200k.png') });

  // Scrolling draws only the rows in view plus the overscan.
  let mostRows = 0;
  let mostElements = 0;
  for (const fraction of [0.1, 0.35, 0.6, 0.85, 1]) {
    const counts = await page.evaluate(async (at) => {
      const scroller = document.querySelector('[role="grid"]');
      scroller.scrollTop = at * scroller.scrollHeight;
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      return {
        rows: document.querySelectorAll('[role="row"][data-index]').length,
        elements: document.getElementsByTagName('*').length,
      };
    }, fraction);
    mostRows = Math.max(mostRows, counts.rows);
    mostElements = Math.max(mostElements, counts.elements);
  }
  console.log(`while scrolling: at most ${mostRows} rows and ${mostElements} elements in the document`);
  assert.ok(mostRows < 150, `the table keeps a bounded number of rows in the document (${mostRows})`);
  await page.screenshot({ path: join(outputs, 'results-200k-scrolled.png') });

  // A million rows: the first paint, the heap the results hold, and check changes.
  await page.evaluate(() => globalThis.__velmaraResults.clearResults());
  await page.evaluate(() => (globalThis.__replyText = null));
  const before = await heap();
  await makeReply(1000000);
  const million = await firstPaint();
  await page.evaluate(() => (globalThis.__replyText = null));
  const after = await heap();
  console.log(
    `1,000,000 rows: first rows painted ${ms(million.total)} after the reply (parse ${ms(million.parse)}, model ${ms(million.store)}); page heap ${((after - before) / 1048576).toFixed(0)} MB for the results (${(before / 1048576).toFixed(0)} MB before)`,
  );
  const toggles = await page.evaluate(async () => {
    const results = globalThis.__velmaraResults;
    const times = [];
    const marked = [];
    // Five rows marked for removal, each unchecked in turn.
    const rows = results.filteredItemsStore.get().slice(0, 50).filter((row) => !row.algorithm.includes('Keep')).slice(0, 5);
    for (const row of rows) {
      const start = performance.now();
      results.toggleRowCheck(row);
      await new Promise((resolve) => requestAnimationFrame(resolve));
      times.push(performance.now() - start);
      marked.push(results.totalChecksStore.get());
    }
    return { times, marked };
  });
  const base = toggles.marked[0] + 1;
  assert.deepEqual(toggles.marked, [1, 2, 3, 4, 5].map((n) => base - n), 'each uncheck lowers the marked count by one');
  console.log(`1,000,000 rows: one check change redrawn in ${ms(median(toggles.times))} (median of ${toggles.times.length})`);

  // Sorting by Filename and toggling the checks of every row: from the call to the next frame.
  // Each sort by Filename follows a sort by another column, so that none reuses the last order.
  const heavy = await page.evaluate(async () => {
    const results = globalThis.__velmaraResults;
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    // While the work runs, a chain of zero-delay timers ticks whenever the page is free: the
    // ticks counted and the longest stretch between two of them (the page held).
    const timed = async (work) => {
      const start = performance.now();
      let running = true;
      let ticks = 0;
      let lastTick = start;
      let held = 0;
      const tick = () => {
        if (!running) return;
        const now = performance.now();
        held = Math.max(held, now - lastTick);
        lastTick = now;
        ticks++;
        setTimeout(tick, 0);
      };
      setTimeout(tick, 0);
      await work();
      await frame();
      running = false;
      held = Math.max(held, performance.now() - lastTick);
      return { time: performance.now() - start, ticks, held };
    };
    const sorts = [];
    const reversed = [];
    for (let i = 0; i < 3; i++) {
      sorts.push(await timed(() => results.sortBy('filename')));
      reversed.push(await timed(() => results.sortBy('filename')));
      await timed(() => results.sortBy('path'));
    }
    await timed(() => results.sortBy('filename'));
    results.selectAllShown();
    await frame();
    const toggles = [];
    for (let i = 0; i < 4; i++) toggles.push((await timed(() => results.toggleSelected())).time);
    return { sorts, reversed, toggles };
  });
  // A million rows sort in pieces: the page runs meanwhile.
  assert.ok(heavy.sorts.every((sort) => sort.ticks > 1), `the page ran while a million rows sorted: ${heavy.sorts.map((sort) => sort.ticks).join(', ')} ticks`);
  const held = Math.max(...heavy.sorts.map((sort) => sort.held));
  heavy.reversed = heavy.reversed.map((sort) => sort.time);
  heavy.sorts = heavy.sorts.map((sort) => sort.time);
  const runsOf = (times) => `median of ${times.length}; runs ${times.map((time) => time.toFixed(0)).join(', ')} ms`;
  console.log(
    `1,000,000 rows: sort by Filename ${ms(median(heavy.sorts))} (${runsOf(heavy.sorts)}; reversed ${ms(median(heavy.reversed))}; goal 1000 ms; the page held at most ${ms(held)} at a time, goal 200 ms); toggle of all selected rows ${ms(median(heavy.toggles))} (${runsOf(heavy.toggles)}; goal 300 ms); ${load()}`,
  );
  await page.evaluate(() => globalThis.__velmaraResults.clearSelection());

  // The last of a million rows is reachable at the smallest and the largest text size, by the
  // scroll bar's end and by End on the table.
  for (const size of [12, 20]) {
    await page.evaluate((fontSize) => {
      globalThis.__velmaraResults.clearResults();
      const prefs = JSON.parse(localStorage.getItem('preferencesInfo'));
      localStorage.setItem('preferencesInfo', JSON.stringify({ ...prefs, fontSize }));
    }, size);
    await page.reload();
    await waitFor(() => page.evaluate(() => Boolean(globalThis.__velmaraResults)), 'the results model');
    if (await searchWindow.count()) await page.keyboard.press('Escape');
    await searchWindow.waitFor({ state: 'detached' });
    await page.evaluate(`globalThis.__velmaraResults.setResults((${makeGroups})(1000000)), 0`);
    const grid = page.getByRole('grid', { name: 'Results' });
    await grid.locator('[role="row"][data-index]').first().waitFor();
    const lastShown = () =>
      page.evaluate(async () => {
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const scroller = document.querySelector('[role="grid"]');
        const box = scroller.getBoundingClientRect();
        const last = scroller.querySelector(`[role="row"][data-index="${globalThis.__velmaraResults.filteredItemsStore.get().length - 1}"]`);
        const row = last?.getBoundingClientRect();
        return Boolean(row && row.top >= box.top && row.bottom <= box.bottom);
      });
    await grid.evaluate((scroller) => (scroller.scrollTop = scroller.scrollHeight));
    await waitFor(lastShown, `the last row at text size ${size} by the scroll bar`);
    await page.screenshot({ path: join(outputs, `million-last-row-${size}.png`) });
    await grid.evaluate((scroller) => (scroller.scrollTop = 0));
    await grid.locator('[role="row"][data-index]').first().click();
    await page.keyboard.press('End');
    await waitFor(lastShown, `the last row at text size ${size} by End`);
  }
  console.log('1,000,000 rows: the last row is reachable at text sizes 12 and 20');

  // The same reply answering a Duplicates search run from the Search window (the search command
  // is answered by a local server that streams it; the rest is the real back end on a small
  // library): from the reply's arrival to the frame that paints its rows, through the page's
  // reading in pieces and the search flow's own handling, with the longest task the page ran
  // meanwhile. The reply is read by the page's reply worker, whose requests the page's window
  // does not see: the server notes when it starts to send (both clocks are this machine's).
  await page.close();
  const replyBody = JSON.stringify(makeGroups(200000));
  const searchPage = await context.newPage();
  await searchPage.addInitScript(
    ({ dbUrl, name }) => {
      localStorage.setItem('preferencesInfo', JSON.stringify({ firstOpen: false }));
      localStorage.setItem('database', JSON.stringify({ url: dbUrl, name, size: 0, columns: [], isLoading: false, error: null }));
    },
    { dbUrl: library.url, name: library.name },
  );
  // The reply streams from a local server in pieces, as the back end sends it; the server notes
  // when it starts to send and when the last byte has gone.
  let replyBytes = Buffer.from(replyBody);
  const replyStarts = [];
  const replyEnds = [];
  const replyServer = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': replyBytes.length });
    replyStarts.push(Date.now());
    const bytes = replyBytes;
    let at = 0;
    const send = () => {
      while (at < bytes.length) if (!response.write(bytes.subarray(at, (at += 65536)))) return void response.once('drain', send);
      response.end(() => replyEnds.push(Date.now()));
    };
    send();
  });
  await new Promise((resolve) => replyServer.listen(0, '127.0.0.1', resolve));
  onCleanup(() => new Promise((resolve) => replyServer.close(resolve)));
  const replyUrl = `http://127.0.0.1:${replyServer.address().port}/invoke/search`;
  await searchPage.route('**/invoke/search', (route) => route.continue({ url: replyUrl }));
  await searchPage.goto(new URL('/', url).href); // the launch URL is spent: the session's cookie and key remain
  const searchRuns = [];
  const runs200k = 3;
  for (let i = 0; i < runs200k + 1; i++) {
    // The last run answers with a million rows.
    if (i === runs200k) replyBytes = Buffer.from(JSON.stringify(makeGroups(1000000)));
    const dialog = searchPage.getByRole('dialog', { name: 'Search' });
    if ((await dialog.count()) === 0) await searchPage.keyboard.press('Control+s');
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Duplicates' }).click();
    await searchPage.evaluate(() => {
      globalThis.__velmaraResults.clearResults();
      globalThis.__searchPaint = null;
      const from = performance.now();
      const entries = [];
      const longTasks = new PerformanceObserver((list) => entries.push(...list.getEntries()));
      longTasks.observe({ type: 'longtask' });
      // The first frame with rows in the table, after one without: the frame that paints the
      // reply's rows. The long tasks counted are those that began before it.
      let emptied = false;
      const gauge = new Set();
      const details = new Set();
      const look = () => {
        const shown = document.querySelector('[aria-label="Search progress"]');
        if (shown) {
          gauge.add(`${shown.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow')} ${shown.querySelector('.stage')?.textContent}`);
          details.add(shown.querySelector('.text.sub')?.textContent ?? '');
        }
        const rows = document.querySelector('[role="grid"] [role="row"][data-index]') !== null;
        if (!rows) emptied = true;
        if (!emptied || !rows) return void requestAnimationFrame(look);
        setTimeout(() => {
          const at = performance.now();
          entries.push(...longTasks.takeRecords());
          longTasks.disconnect();
          const counted = entries.filter((entry) => entry.startTime >= from && entry.startTime < at);
          globalThis.__searchPaint = { at: Date.now(), longest: Math.max(0, ...counted.map((entry) => entry.duration)), gauge: [...gauge], details: [...details] };
        }, 0);
      };
      requestAnimationFrame(look);
    });
    await dialog.getByRole('button', { name: 'Search', exact: true }).click();
    await waitFor(() => searchPage.evaluate(() => globalThis.__searchPaint !== null), `the rows of search reply ${i + 1}`, 120000);
    const paint = await searchPage.evaluate(() => globalThis.__searchPaint);
    assert.equal(replyStarts.length, i + 1, 'each search asked the stand-in server once');
    searchRuns.push({ painted: paint.at - replyStarts[i], afterLastByte: paint.at - replyEnds[i], longest: paint.longest, gauge: paint.gauge, details: paint.details });
    await searchPage.getByText(i === runs200k ? '1,000,000' : '200,000', { exact: false }).first().waitFor();
  }
  const millionSearch = searchRuns.pop();
  assert.ok(
    searchPage.workers().some((worker) => worker.url().includes('reply.worker')),
    'the search replies were read by the reply worker',
  );
  console.log(
    `200,000 rows answering a search: first rows painted ${ms(median(searchRuns.map((run) => run.painted)))} after the reply's ${(replyBody.length / 1048576).toFixed(0)} MB began to arrive, read and parsed included (median of ${searchRuns.length}; runs ${searchRuns.map((run) => run.painted.toFixed(0)).join(', ')} ms); longest task while it arrived ${ms(Math.max(...searchRuns.map((run) => run.longest)))} (goal 200 ms); ${load()}`,
  );
  console.log(
    `1,000,000 rows answering a search: first rows painted ${ms(millionSearch.afterLastByte)} after the reply's last byte (goal 2000 ms; ${ms(millionSearch.painted)} after its first); longest task ${ms(millionSearch.longest)}; the gauge read ${millionSearch.gauge.join(', ') || 'nothing'} before the rows; ${load()}`,
  );
  assert.ok(!millionSearch.gauge.some((reading) => reading.startsWith('100 ')), 'the gauge never reads 100 % before the rows show');
  // The detail line moves while the reply arrives (bytes received of its length) and while the
  // table is built.
  const partly = (pattern) =>
    millionSearch.details.some((line) => {
      const match = pattern.exec(line);
      return match && Number(match[1].replace(/,/g, '')) < Number(match[2].replace(/,/g, ''));
    });
  console.log(`1,000,000 rows answering a search: the detail line read ${millionSearch.details.join(' | ')}`);
  assert.ok(partly(/^Received ([\d,.]+) of ([\d,.]+) MB$/), 'the bytes received show while the reply arrives');
  assert.ok(millionSearch.details.some((line) => /^Rows ready: \d{1,2} %$/.test(line)), 'the building shows while the table is built');
  await searchPage.screenshot({ path: join(outputs, 'search-200k.png') });
  await searchPage.close();
});

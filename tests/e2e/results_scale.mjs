// The results table at scale in headless Chromium: a search reply of 200,000 rows parsed and
// drawn, the rows in the document while scrolling, and the page's memory for 1,000,000 rows.
// The rows are synthetic and fed through the page's own results model; the figures are printed,
// not asserted. What is asserted: the table keeps a bounded number of rows in the document.
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { makeHome, openBrowser, runBrowserTest, startVelmara, waitFor } from './harness.mjs';

await runBrowserTest(async (binary, outputs) => {
  const velmara = startVelmara(binary, makeHome());
  const { url } = await velmara.url;
  const context = await openBrowser();
  const page = await context.newPage();
  await page.addInitScript(() => {
    if (!localStorage.getItem('preferencesInfo')) localStorage.setItem('preferencesInfo', JSON.stringify({ firstOpen: false }));
  });
  await page.goto(url);
  await waitFor(() => page.evaluate(() => Boolean(globalThis.__velmaraResults)), 'the results model');

  // Builds, in the page, a reply like the search's: groups of two or three copies, the first kept.
  await page.evaluate(() => {
    globalThis.__makeReply = (rowCount) => {
      const groups = [];
      let id = 1;
      for (let g = 0; id <= rowCount; g++) {
        const copies = 2 + (g % 2);
        const group = [];
        for (let c = 0; c < copies && id <= rowCount; c++, id++)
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
      return JSON.stringify(groups);
    };
  });

  const firstPaint = await page.evaluate(async (count) => {
    const results = globalThis.__velmaraResults;
    const text = globalThis.__makeReply(count);
    // Resolves after the frame that follows the reply: the frame that paints the rows.
    const painted = new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const start = performance.now();
    results.setResults(JSON.parse(text));
    await painted;
    const rows = document.querySelectorAll('[role="row"][data-index]').length;
    return { ms: performance.now() - start, rows };
  }, 200000);
  assert.ok(firstPaint.rows > 0, 'rows are drawn');
  console.log(`200,000 rows: reply parsed, stored and first rows painted in ${firstPaint.ms.toFixed(0)} ms`);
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

  // Memory for a million rows: the heap after a collection, before and after the results.
  const cdp = await context.newCDPSession(page);
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };
  await page.evaluate(() => globalThis.__velmaraResults.clearResults());
  const before = await heap();
  const million = await page.evaluate(async (count) => {
    const results = globalThis.__velmaraResults;
    let text = globalThis.__makeReply(count);
    const painted = new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const start = performance.now();
    const groups = JSON.parse(text);
    text = null;
    results.setResults(groups);
    await painted;
    return performance.now() - start;
  }, 1000000);
  const after = await heap();
  console.log(`1,000,000 rows: first rows painted in ${million.toFixed(0)} ms; page heap ${((after - before) / 1048576).toFixed(0)} MB for the results (${(before / 1048576).toFixed(0)} MB before)`);
  const toggle = await page.evaluate(async () => {
    const results = globalThis.__velmaraResults;
    const row = results.filteredItemsStore.get()[1];
    const start = performance.now();
    results.toggleRowCheck(row);
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return performance.now() - start;
  });
  console.log(`1,000,000 rows: one check change redrawn in ${toggle.toFixed(0)} ms`);
});

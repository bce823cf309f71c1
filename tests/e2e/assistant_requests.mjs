// The main page's side of the assistant's window requests in a real browser: the page connects
// its event socket as the main window, announces that it listens, and answers a request of a kind
// it does not know through mcp_reply. Usage: node assistant_requests.mjs <velmara binary> [folder]
import assert from 'node:assert/strict';

import { emitFrom, launchPage, makeHome, openBrowser, runBrowserTest, startVelmara } from './harness.mjs';

async function main(binary) {
  const home = makeHome();
  const { url } = await startVelmara(binary, home).url;
  const browser = await openBrowser();
  const page = await browser.newPage();
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(new URL(ws.url())));
  const ready = page.waitForRequest((request) => request.url().endsWith('/invoke/mcp_window_ready'));
  await launchPage(page, url);
  await ready;
  assert.deepEqual(
    sockets.map((address) => address.pathname + address.search),
    ['/ws?window=main'],
    'the page names its window when its event socket connects',
  );

  // A request relayed to every page, as another page's emit: the main page answers it.
  const replied = page.waitForResponse((response) => response.url().endsWith('/invoke/mcp_reply'));
  await emitFrom(page, 'mcp-request', { id: 4242, kind: 'no_such_kind', payload: {} });
  const response = await replied;
  assert.deepEqual(JSON.parse(response.request().postData()), {
    id: 4242,
    result: null,
    error: 'Error: Unknown request: no_such_kind',
  });
  assert.equal(response.status(), 200);
  assert.equal(await response.text(), 'null');
}

runBrowserTest(main);

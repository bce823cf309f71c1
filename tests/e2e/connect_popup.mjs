// The Connect AI Assistant popup as a user meets it: opened from Help, the Connect button off
// while Claude Desktop was never opened, the live count while an assistant (the MCP SDK's client
// over `velmara --mcp`) links and leaves, one-click set-up writing Claude Desktop's settings with
// their other members kept and its Soundminer entry shared through Velmara, and the snippet
// copied. Screenshots of each state go to the folder.
// Usage: node connect_popup.mjs <velmara binary> [screenshot folder]
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Client } from '../mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { StdioClientTransport } from '../mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/client/stdio.js';

import { openVelmaraPage, skipFirstRunReminder } from './drivers.mjs';
import { launchPage, makeHome, onCleanup, runBrowserTest } from './harness.mjs';
import { sanitizerEnv } from './sanitizer_reports.mjs';

await runBrowserTest(async (binary, outputs) => {
  const home = makeHome();
  const { url, browser, page, pageErrors: problems } = await openVelmaraPage(binary, home, { label: 'page error: ' });
  await browser.grantPermissions(['clipboard-read', 'clipboard-write']);
  await skipFirstRunReminder(page);
  await launchPage(page, url);
  const shot = (name) => page.screenshot({ path: join(outputs, name) });

  const bar = page.getByRole('navigation', { name: 'Menu bar' });
  const popup = page.locator('[role="dialog"][aria-labelledby="connect-title"]');
  const openPopup = async () => {
    const search = page.getByRole('dialog', { name: 'Search' });
    if (await search.count()) {
      await page.keyboard.press('Escape');
      await search.waitFor({ state: 'detached' });
    }
    await bar.getByRole('button', { name: 'Help' }).click();
    await page.getByRole('menuitem', { name: 'Connect AI Assistant…' }).click();
    await popup.getByText('No assistant connected right now').waitFor();
  };

  // Claude Desktop never opened: the button is off and its tooltip says why.
  await openPopup();
  const connect = popup.getByRole('button', { name: 'Connect to Claude Desktop' });
  assert.equal(await connect.isDisabled(), true);
  assert.equal(await popup.locator('.tip').getAttribute('title'), "Claude Desktop doesn't seem to be installed: open it once first");
  await shot('connect-not-installed.png');
  await popup.getByRole('button', { name: 'Done' }).click();
  await popup.waitFor({ state: 'detached' });

  // Claude's folder with settings of its own.
  const claude = join(home, '.config', 'Claude');
  mkdirSync(claude, { recursive: true });
  const settings = join(claude, 'claude_desktop_config.json');
  const own = '{\n  "globalShortcut": "Ctrl+Alt+Space",\n  "mcpServers": {\n    "Soundminer": {"command": "/sm/SMMCPServer"}\n  }\n}\n';
  writeFileSync(settings, own);
  await openPopup();
  assert.equal(await connect.isEnabled(), true);

  // An assistant links through the bridge and leaves again.
  const transport = new StdioClientTransport({
    command: binary,
    args: ['--mcp'],
    env: { HOME: home, VELMARA_WINDOW: 'none', PATH: process.env.PATH ?? '/usr/bin:/bin', ...sanitizerEnv() },
    stderr: 'inherit',
  });
  const client = new Client({ name: 'velmara-e2e', version: '1.0.0' });
  onCleanup(() => client.close());
  await client.connect(transport);
  await popup.getByText('1 assistant connected now').waitFor();
  await shot('connect-one-assistant.png');
  await client.close();
  await popup.getByText('No assistant connected right now').waitFor();

  // One click sets Claude Desktop up, Soundminer's connector rerouted to share Soundminer; the
  // popup then says Connected.
  await connect.click();
  const told = page.getByRole('dialog').filter({
    hasText: "Velmara and Soundminer are set up in Claude Desktop, sharing Soundminer's connection. Reopen Claude Desktop to start using them.",
  });
  await told.waitFor();
  await shot('connect-done-message.png');
  await told.getByRole('button', { name: 'OK' }).click();
  await popup.getByText('Connected', { exact: true }).waitFor();
  await popup.getByText('Soundminer is connected too, shared with Velmara.').waitFor();
  assert.equal(await popup.getByRole('button', { name: 'Set Up Again' }).count(), 1);
  const written = JSON.parse(readFileSync(settings, 'utf8'));
  assert.deepEqual(written.mcpServers.velmara, { args: ['--mcp'], command: realpathSync(binary) });
  assert.equal(written.globalShortcut, 'Ctrl+Alt+Space');
  assert.deepEqual(
    written.mcpServers.Soundminer,
    { args: ['--soundminer', '/sm/SMMCPServer'], command: realpathSync(binary) },
    "Soundminer's entry runs through Velmara's relay, its server kept",
  );
  assert.equal(readFileSync(`${settings}.bak`, 'utf8'), own);

  // The snippet for other apps goes to the clipboard.
  await popup.getByRole('button', { name: 'Copy' }).click();
  await popup.getByRole('button', { name: 'Copied' }).waitFor();
  const snippet = await page.evaluate(() => navigator.clipboard.readText());
  assert.deepEqual(JSON.parse(snippet), { mcpServers: { velmara: { args: ['--mcp'], command: realpathSync(binary) } } });
  await shot('connect-connected.png');
  await popup.getByRole('button', { name: 'Done' }).click();
  await popup.waitFor({ state: 'detached' });
  assert.deepEqual(problems, []);
});

// The whole page path in a real browser: velmara serves the page, the page loads, invokes a
// command, receives an event, and a setting written in one run is read back after a restart on
// a new port. Usage: node run.mjs <velmara binary> [folder for screenshots]
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { chromium } from 'playwright-core';

const [binary, outputs = tmpdir()] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node run.mjs <velmara binary> [screenshot folder]');
  process.exit(2);
}
mkdirSync(outputs, { recursive: true });

const home = mkdtempSync(join(tmpdir(), 'velmara-e2e-home-'));
const cleanups = [() => rmSync(home, { recursive: true, force: true })];

function startVelmara() {
  const env = { ...process.env, HOME: home, VELMARA_WINDOW: 'none' };
  for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'DISPLAY', 'WAYLAND_DISPLAY', 'VELMARA_PORT']) delete env[name];
  const child = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const url = new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => reject(new Error(`no URL line within 60 s; stderr:\n${stderr}`)), 60000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = stdout.match(/^Velmara UI: (http:\/\/127\.0\.0\.1:(\d+)\/\?t=[0-9a-f]{64})$/m);
      if (match) {
        clearTimeout(timer);
        resolve({ url: match[1], port: Number(match[2]) });
      }
    });
    child.on('exit', (code) => reject(new Error(`velmara exited with ${code}; stderr:\n${stderr}`)));
  });
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGTERM');
    });
  cleanups.push(stop);
  return { url, stop };
}

async function openBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'velmara-e2e-profile-'));
  cleanups.push(() => rmSync(profile, { recursive: true, force: true }));
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args,
    viewport: { width: 1400, height: 900 },
  });
  cleanups.push(() => context.close().catch(() => undefined));
  return context;
}

const reminder = 'Please be sure to back up your Databases and Audio Files before using this application.';
const emptyState = 'Press Search or ⌘S to set up a search.';
const accentIs = (expected) =>
  getComputedStyle(document.documentElement).getPropertyValue('--accent-color').trim() === expected;

async function waitFor(check, what, timeout = 15000) {
  const start = Date.now();
  while (Date.now() - start < timeout) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function main() {
  // First run: a new installation.
  const first = startVelmara();
  const { url, port } = await first.url;
  const browser = await openBrowser();
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  await page.goto(url);
  assert.equal(new URL(page.url()).pathname, '/', 'the launch URL redirects to the page');
  await page.getByText(reminder).waitFor();
  await page.screenshot({ path: join(outputs, 'first-run-reminder.png') });
  await page.getByRole('button', { name: 'OK' }).click();
  await page.getByText(emptyState).waitFor();
  await page.screenshot({ path: join(outputs, 'empty-state.png') });

  // Commands from the page's origin, with the page's cookie.
  const version = await page.evaluate(() =>
    fetch('/invoke/get_current_version', { method: 'POST', body: '{}' }).then((r) => r.json()),
  );
  assert.equal(version, '2.0.2');
  const unknown = await page.evaluate(() =>
    fetch('/invoke/no_such_command', { method: 'POST', body: '{}' }).then(async (r) => [r.status, await r.json()]),
  );
  assert.deepEqual(unknown, [404, 'Command no_such_command not found']);

  // An event sent by another page reaches this page's listeners, which store the colour.
  await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ws`);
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
  const second = startVelmara();
  const again = await second.url;
  assert.notEqual(again.port, port, 'the second run listens on another port');
  const browser2 = await openBrowser();
  const page2 = await browser2.newPage();
  await page2.goto(again.url);
  await page2.getByText(emptyState).waitFor();
  await page2.waitForFunction(accentIs, '#12AB34');
  assert.equal(await page2.getByText(reminder).count(), 0, 'the reminder shows once per installation');
  const stored = await page2.evaluate(() => JSON.parse(localStorage.getItem('preferencesInfo')).colors.accentColor);
  assert.equal(stored, '#12AB34');
  await page2.screenshot({ path: join(outputs, 'after-restart.png') });
  await second.stop();
  console.log('e2e: page loads, invokes, receives events, and keeps settings across a restart');
}

let failed = false;
try {
  await main();
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  for (const cleanup of cleanups.reverse()) await cleanup();
}
process.exit(failed ? 1 : 0);

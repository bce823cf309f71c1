// Shared pieces of the browser tests: velmara in VELMARA_WINDOW=none mode in a private home,
// headless Chromium at the window size with a local stand-in for the update host (no request
// leaves the machine), polling, and clean-up that runs however a test ends.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chromium } from 'playwright-core';

import { sanitizerEnv, takeSanitizerReports } from './sanitizer_reports.mjs';

const cleanups = [];

// How long any one wait of a browser test may take: generous, so a loaded machine (sanitized
// server, software-rendered browser) slows a test down rather than failing it. Every wait that
// runs out names what it waited for.
export const waitLimit = 120000;

export function onCleanup(cleanup) {
  cleanups.push(cleanup);
}

// A fresh home folder (config, data and trash live under it), removed at the end.
export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'velmara-e2e-home-'));
  onCleanup(() => rmSync(home, { recursive: true, force: true }));
  return home;
}

// Starts velmara; `url` resolves to {url, port} once it prints its launch line.
export function startVelmara(binary, home, extraEnv = {}) {
  const env = { ...process.env, HOME: home, VELMARA_WINDOW: 'none', ...sanitizerEnv(), ...extraEnv };
  for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'DISPLAY', 'WAYLAND_DISPLAY', 'VELMARA_PORT']) {
    if (!(name in extraEnv)) delete env[name];
  }
  const child = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const url = new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(
      () => reject(new Error(`no "Velmara UI:" line within ${waitLimit / 1000} s; stderr:\n${stderr}`)),
      waitLimit,
    );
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
  onCleanup(stop);
  return { url, stop, stderr: () => stderr };
}

export const chromiumPath = '/usr/bin/chromium';

// The update host's three documents on a loopback port: `latest` is the version offered (by
// default none newer than this build), with one changelog entry for it.
export async function startUpdateStub({ latest = '0.0.1', changes = ['A newer version for the test'] } = {}) {
  const documents = {
    '/latest.txt': latest,
    '/latest-beta.txt': latest,
    '/changelog.json': JSON.stringify([{ version: latest, changes }]),
  };
  const requests = [];
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://127.0.0.1').pathname;
    requests.push(path);
    const body = documents[path];
    response.writeHead(body === undefined ? 404 : 200, { 'Content-Type': 'text/plain', 'Access-Control-Allow-Origin': '*' });
    response.end(body ?? 'not found');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  onCleanup(() => new Promise((resolve) => server.close(resolve)));
  return { address: `http://127.0.0.1:${server.address().port}/`, requests };
}

// Headless Chromium with a throw-away profile and a 1400 × 900 viewport. Every page reads the
// update documents from the stub; requests to any other host are refused.
export async function openBrowser({ update } = {}) {
  if (!existsSync(chromiumPath)) throw new Error(`Chromium is needed at ${chromiumPath} for the browser tests: run scripts/install-deps`);
  const stub = update ?? (await startUpdateStub());
  const profile = mkdtempSync(join(tmpdir(), 'velmara-e2e-profile-'));
  onCleanup(() => rmSync(profile, { recursive: true, force: true }));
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
    executablePath: chromiumPath,
    headless: true,
    args,
    viewport: { width: 1400, height: 900 },
    timeout: waitLimit,
  });
  onCleanup(() => context.close().catch(() => undefined));
  context.setDefaultTimeout(waitLimit);
  context.setDefaultNavigationTimeout(waitLimit);
  await context.addInitScript((address) => localStorage.setItem('velmara-update-endpoint', address), stub.address);
  await context.route(
    (url) => url.hostname !== '127.0.0.1',
    (route) => {
      console.error(`refused a request off the machine: ${route.request().url()}`);
      return route.abort();
    },
  );
  return context;
}

// Opens the launch URL (good once) and waits for the page it moves to, once the page has taken its
// key out of the address.
export async function launchPage(page, url) {
  await page.goto(url);
  await page.waitForURL((address) => address.pathname === '/' && address.search === '' && address.hash === '');
}

// Sends one event to every page from a socket of its own, as another window of the session would
// (with the page key the launch gave `page`); resolves once the event has come back to that socket,
// so it has been relayed.
export function emitFrom(page, event, payload) {
  return page.evaluate(
    ([name, body]) =>
      new Promise((resolve, reject) => {
        const key = localStorage.getItem('velmara-page-key');
        const ws = new WebSocket(`ws://${location.host}/ws`, ['velmara', `velmara-key.${key}`]);
        ws.onmessage = (message) => JSON.parse(message.data).event === name && (ws.close(), resolve());
        ws.onopen = () => ws.send(JSON.stringify({ event: name, payload: body }));
        ws.onerror = () => reject(new Error('WebSocket failed'));
      }),
    [event, payload],
  );
}

export async function waitFor(check, what, timeout = waitLimit) {
  const start = Date.now();
  while (Date.now() - start < timeout) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`timed out after ${timeout / 1000} s waiting for ${what}`);
}

// Runs a test body `(binary, outputs) => Promise`, cleans up, and exits with its status.
// Usage of every test script: node <script> <velmara binary> [folder for screenshots]
export async function runBrowserTest(body) {
  const [binary, outputs = tmpdir()] = process.argv.slice(2);
  if (!binary) {
    console.error('usage: node <script> <velmara binary> [screenshot folder]');
    process.exit(2);
  }
  mkdirSync(outputs, { recursive: true });
  let failed = false;
  try {
    await body(binary, outputs);
  } catch (error) {
    failed = true;
    console.error(error);
  } finally {
    for (const cleanup of cleanups.reverse()) await cleanup();
  }
  for (const report of takeSanitizerReports()) {
    failed = true;
    console.error(report);
  }
  process.exit(failed ? 1 : 0);
}

// Shared pieces of the browser tests: velmara in VELMARA_WINDOW=none mode in a private home,
// headless Chromium at the window size, polling, and clean-up that runs however a test ends.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chromium } from 'playwright-core';

const cleanups = [];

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
  const env = { ...process.env, HOME: home, VELMARA_WINDOW: 'none', ...extraEnv };
  for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'DISPLAY', 'WAYLAND_DISPLAY', 'VELMARA_PORT']) {
    if (!(name in extraEnv)) delete env[name];
  }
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
  onCleanup(stop);
  return { url, stop, stderr: () => stderr };
}

// Headless Chromium with a throw-away profile and a 1400 × 900 viewport.
export async function openBrowser() {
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
    executablePath: '/usr/bin/chromium',
    headless: true,
    args,
    viewport: { width: 1400, height: 900 },
  });
  onCleanup(() => context.close().catch(() => undefined));
  return context;
}

export async function waitFor(check, what, timeout = 15000) {
  const start = Date.now();
  while (Date.now() - start < timeout) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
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
  process.exit(failed ? 1 : 0);
}

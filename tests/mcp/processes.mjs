// The velmara processes a test started, found by their home folder, and a clean-up that ends them.
import { mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { takeSanitizerReports } from '../e2e/sanitizer_reports.mjs';

const cleanups = [];

export function onCleanup(cleanup) {
  cleanups.push(cleanup);
}

export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'velmara-mcp-home-'));
  onCleanup(() => rmSync(home, { recursive: true, force: true }));
  return home;
}

// Pids of the desktop application (the program without arguments) running with this home.
export function applicationPids(binary, home) {
  const program = realpathSync(binary);
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
      if (argv.length !== 1 || realpathSync(`/proc/${name}/exe`) !== program) continue;
      const environment = readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (environment.includes(`HOME=${home}`)) pids.push(Number(name));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return pids;
}

export function alive(pid) {
  try {
    const state = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.[0];
    return state !== undefined && state !== 'Z';
  } catch {
    return false;
  }
}

// Generous, so a loaded machine (sanitized application) slows a test rather than failing it.
export async function waitFor(check, what, timeout = 120000) {
  const start = Date.now();
  while (Date.now() - start < timeout) {
    const value = await check();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`timed out after ${timeout / 1000} s waiting for ${what}`);
}

export function endApplications(binary, home) {
  onCleanup(() => {
    for (const pid of applicationPids(binary, home)) process.kill(pid, 'SIGKILL');
  });
}

// Runs `body(binary)`, cleans up, and exits with its status.
export async function runTest(body) {
  const [binary] = process.argv.slice(2);
  if (!binary) {
    console.error('usage: node <script> <velmara binary>');
    process.exit(2);
  }
  let failed = false;
  try {
    await body(binary);
  } catch (error) {
    failed = true;
    console.error(error);
  } finally {
    for (const cleanup of cleanups.reverse()) {
      try {
        await cleanup();
      } catch (error) {
        console.error('clean-up:', error);
      }
    }
  }
  for (const report of takeSanitizerReports()) {
    failed = true;
    console.error(report);
  }
  process.exit(failed ? 1 : 0);
}

// The sanitizers' settings of the test run (CTest's: leak detection on, outside libraries' leaks
// suppressed) for every velmara process a test starts, their own children included, with the
// reports written to files of one folder: a leak or undefined behaviour in any of them fails the
// test, whoever waited for the process and however its output was read.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

let folder;

export function sanitizerEnv() {
  folder ??= mkdtempSync(join(tmpdir(), 'velmara-sanitizer-'));
  const logPath = `log_path=${join(folder, 'report')}`;
  const env = {};
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS']) env[name] = [process.env[name], logPath].filter(Boolean).join(':');
  if (process.env.LSAN_OPTIONS) env.LSAN_OPTIONS = process.env.LSAN_OPTIONS;
  return env;
}

// The reports written since the first sanitizerEnv(), each as its text; the folder goes.
export function takeSanitizerReports() {
  if (!folder) return [];
  const reports = readdirSync(folder).map((name) => readFileSync(join(folder, name), 'utf8'));
  rmSync(folder, { recursive: true, force: true });
  folder = undefined;
  return reports;
}

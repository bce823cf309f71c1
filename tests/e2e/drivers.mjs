// Page drivers the browser tests share: velmara with a browser page on it that records its
// errors, a returning user's start (no first-run reminder, a remembered database), and a search
// set off from the Search window.
import { openBrowser, startVelmara } from './harness.mjs';

// Keeps every uncaught error of `page` in `errors`, each after `label`.
export function recordPageErrors(page, errors = [], label = '') {
  page.on('pageerror', (error) => errors.push(`${label}${error}`));
  return errors;
}

// Starts velmara in `home` (with `env` added) and opens a page of a new browser on it, not yet
// launched. `update` is the update host's stand-in (a default one when left out).
export async function openVelmaraPage(binary, home, { env = {}, update, errors = [], label = '' } = {}) {
  const velmara = startVelmara(binary, home, env);
  const { url, port } = await velmara.url;
  const browser = await openBrowser({ update });
  const page = await browser.newPage();
  return { velmara, url, port, browser, page, pageErrors: recordPageErrors(page, errors, label) };
}

// A user who has seen the first-run reminder: it is not shown again.
export function skipFirstRunReminder(page) {
  return page.addInitScript(() => {
    if (!localStorage.getItem('preferencesInfo')) localStorage.setItem('preferencesInfo', JSON.stringify({ firstOpen: false }));
  });
}

// A returning user whose remembered source is the database `url`: set on the first load of the
// session only, so a reload shows what the page itself stored.
export function rememberDatabase(page, { url, name, size = 0 }) {
  return page.addInitScript(
    ({ dbUrl, dbName, dbSize }) => {
      if (sessionStorage.getItem('velmara-e2e-started')) return;
      sessionStorage.setItem('velmara-e2e-started', '1');
      localStorage.setItem('preferencesInfo', JSON.stringify({ firstOpen: false }));
      localStorage.setItem('database', JSON.stringify({ url: dbUrl, name: dbName, size: dbSize, columns: [], isLoading: false, error: null }));
    },
    { dbUrl: url, dbName: name, dbSize: size },
  );
}

// Waits for the Search window, picks `mode` in it and starts the search; returns the window.
export async function searchFrom(page, mode) {
  const searchWindow = page.getByRole('dialog', { name: 'Search' });
  await searchWindow.waitFor();
  await searchWindow.getByRole('button', { name: mode }).click();
  await searchWindow.getByRole('button', { name: 'Search', exact: true }).click();
  return searchWindow;
}

// The update check: version comparison, the changelog digest, the release and beta documents,
// and the start-up offer of a newer version.
import type { DialogKind } from './dialogs';
import { invoke } from './shell';
import { updateEndpoint, type UpdateEndpoint } from './urls';

// Positive when a is newer, negative when older, 0 when equal; missing parts count as 0.
export function compareVersions(a: string, b: string): number {
  const left = a.trim().split('.');
  const right = b.trim().split('.');
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const x = Number(left[i] ?? 0) || 0;
    const y = Number(right[i] ?? 0) || 0;
    if (x !== y) return x - y;
  }
  return 0;
}

// The changes newer than the running version, one "• {change}" line each.
export function changesSince(changelog: string, current: string): string {
  let entries: unknown;
  try {
    entries = JSON.parse(changelog);
  } catch {
    return 'Unable to parse changelog';
  }
  if (!Array.isArray(entries)) return 'Unable to parse changelog';
  const lines: string[] = [];
  for (const entry of entries) {
    const { version, changes } = (entry ?? {}) as { version?: unknown; changes?: unknown };
    if (typeof version !== 'string' || compareVersions(version, current) <= 0) continue;
    if (Array.isArray(changes)) for (const change of changes) lines.push(`• ${String(change)}`);
  }
  return lines.join('\n').trimEnd();
}

export interface UpdateInfo {
  latest: string;
  needsUpdate: boolean;
  versionChanges: string;
  isBeta: boolean;
}

export interface UpdateDeps {
  fetchText: (url: string) => Promise<string>;
  currentVersion: () => Promise<string>;
  endpoint: UpdateEndpoint | null;
}

async function fetchDocument(url: string): Promise<string> {
  const response = await fetch(url, { cache: 'no-store', credentials: 'omit' });
  if (!response.ok) throw new Error(`Update server answered ${response.status} ${response.statusText}`.trim());
  return response.text();
}

const defaultUpdateDeps = (): UpdateDeps => ({
  fetchText: fetchDocument,
  currentVersion: () => invoke<string>('get_current_version'),
  endpoint: updateEndpoint(),
});

export async function checkForUpdates(deps: UpdateDeps = defaultUpdateDeps()): Promise<UpdateInfo> {
  const endpoint = deps.endpoint;
  if (!endpoint) throw new Error('No update endpoint is set');
  const [release, beta, changelog] = await Promise.all([
    deps.fetchText(endpoint.releaseUrl),
    deps.fetchText(endpoint.betaUrl),
    deps.fetchText(endpoint.changelogUrl),
  ]);
  const running = String(await deps.currentVersion()).trim();
  const isBeta = !running.endsWith('.0');
  const latest = (isBeta ? beta : release).trim();
  return {
    latest,
    needsUpdate: compareVersions(latest, running) > 0,
    versionChanges: changesSince(changelog, running),
    isBeta,
  };
}

export interface UpdateOfferDeps {
  check: () => Promise<UpdateInfo>;
  confirm: (text: string, options: { title: string; kind: DialogKind }) => Promise<boolean>;
  openUrl: (url: string) => Promise<void>;
  endpoint: UpdateEndpoint | null;
  log: (message: string, error?: unknown) => void;
}

// The start-up offer of a newer version; every failure (no network, no endpoint) only logs.
export async function offerUpdate(deps: UpdateOfferDeps): Promise<void> {
  let info: UpdateInfo;
  try {
    info = await deps.check();
  } catch (error) {
    deps.log('Update check failed:', error);
    return;
  }
  if (!info.needsUpdate || !deps.endpoint) return;
  const yes = await deps.confirm(`${info.versionChanges}\n\nDownload now?`, { title: `Version ${info.latest} is available`, kind: 'info' });
  if (!yes) return;
  try {
    await deps.openUrl(info.isBeta ? deps.endpoint.betaDownloadUrl : deps.endpoint.downloadUrl);
  } catch (error) {
    deps.log('Could not open the download page:', error);
  }
}

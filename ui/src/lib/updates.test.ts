import { describe, expect, it } from 'vitest';

import { changesSince, checkForUpdates, compareVersions, offerUpdate } from './updates';
import { updateEndpoint } from './urls';

const changelog = JSON.stringify([
  { version: '2.1.0', changes: ['Faster search'] },
  { version: '2.0.3', changes: ['Fix A', 'Fix B'] },
  { version: '2.0.1', changes: ['Old fix'] },
]);

describe('versions', () => {
  it.each([
    ['2.1', '2.0.2', 1],
    ['2.1', '2.1.0', 0],
    ['2.0.10', '2.0.9', 1],
    ['1.9', '2', -1],
  ])('%s against %s', (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
  });

  it('lists only newer changes in the changelog order', () => {
    expect(changesSince(changelog, '2.0.2')).toBe('• Faster search\n• Fix A\n• Fix B');
    expect(changesSince('{oops', '2.0.2')).toBe('Unable to parse changelog');
  });
});

describe('checkForUpdates', () => {
  const endpoint = updateEndpoint({ getItem: (key) => (key === 'velmara-update-token' ? 's3cret' : null) })!;
  const documents = (release: string, beta: string) => async (url: string) => {
    if (url.startsWith(endpoint.releaseUrl)) return release;
    if (url.startsWith(endpoint.betaUrl)) return beta;
    return changelog;
  };

  it('compares a release against the release document and a beta against the beta document', async () => {
    const release = await checkForUpdates({ endpoint, fetchText: documents('2.1\n', '2.2.1'), currentVersion: async () => '2.1.0' });
    expect(release).toMatchObject({ latest: '2.1', needsUpdate: false, isBeta: false });
    const beta = await checkForUpdates({ endpoint, fetchText: documents('2.1\n', '2.2.1'), currentVersion: async () => '2.0.2' });
    expect(beta).toEqual({ latest: '2.2.1', needsUpdate: true, isBeta: true, versionChanges: '• Faster search\n• Fix A\n• Fix B' });
  });

  it('passes on a failed fetch and carries the token on every document', async () => {
    await expect(
      checkForUpdates({ endpoint, fetchText: async () => Promise.reject(new Error('Update server answered 503')), currentVersion: async () => '2.0.2' }),
    ).rejects.toThrow('503');
    for (const url of [endpoint.releaseUrl, endpoint.betaUrl, endpoint.changelogUrl]) expect(new URL(url).searchParams.get('token')).toBe('s3cret');
    expect(updateEndpoint({ getItem: (key) => (key === 'velmara-update-endpoint' ? 'file:///etc' : null) })).toBeNull();
  });
});

describe('offerUpdate', () => {
  it('asks with the changes and opens the beta download page for a beta; a failed check only logs', async () => {
    const endpoint = updateEndpoint({ getItem: () => null })!;
    const opened: string[] = [];
    const asked: [string, string][] = [];
    const deps = {
      endpoint,
      confirm: async (text: string, options: { title: string }) => (asked.push([text, options.title]), true),
      openUrl: async (url: string) => void opened.push(url),
      log: () => {},
    };
    await offerUpdate({ ...deps, check: async () => ({ latest: '2.2.1', needsUpdate: true, versionChanges: '• Fix', isBeta: true }) });
    expect(asked).toEqual([['• Fix\n\nDownload now?', 'Version 2.2.1 is available']]);
    expect(opened).toEqual([endpoint.betaDownloadUrl]);
    const logged: string[] = [];
    await offerUpdate({ ...deps, check: async () => Promise.reject(new TypeError('Failed to fetch')), log: (m: string) => void logged.push(m) });
    expect(logged).toEqual(['Update check failed:']);
    expect(asked.length).toBe(1);
  });
});

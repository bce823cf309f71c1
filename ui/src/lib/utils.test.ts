import { describe, expect, it } from 'vitest';

import { updateEndpoint } from './urls';
import { changesSince, checkForUpdates, compareVersions, groupingNumberFormat, macFromNames, offerUpdate, permanentConfirmationDialog } from './utils';

const changelog = JSON.stringify([
  { version: '2.1.0', changes: ['Faster search'] },
  { version: '2.0.3', changes: ['Fix A', 'Fix B'] },
  { version: '2.0.1', changes: ['Old fix'] },
]);

describe('counts', () => {
  it.each([
    ['en-US', 2020, '2,020'],
    ['en-US-POSIX', 2020, '2,020'],
    ['de-DE', 1234567, '1.234.567'],
  ])('carry thousands separators under %s', (locale, count, written) => {
    expect(groupingNumberFormat(locale).format(count)).toBe(written);
  });
});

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

describe('platform and confirmation', () => {
  it('tells macOS from the shell name, else from the browser', () => {
    expect(macFromNames('macos', '')).toBe(true);
    expect(macFromNames('linux', 'Macintosh')).toBe(false);
    expect(macFromNames(null, 'Mozilla/5.0 (Macintosh; Intel Mac OS X)')).toBe(true);
  });

  it('is an information dialog with details only and a warning with a permanent pair first', () => {
    const base = { title: 'Process Records', okLabel: 'Process', details: ['Remove 2 record(s).'] };
    expect(permanentConfirmationDialog(base)).toEqual({ text: 'Remove 2 record(s).', title: 'Process Records', kind: 'info', buttons: ['Process', 'Cancel'] });
    const warned = permanentConfirmationDialog({
      ...base,
      permanent: [['2 files will be permanently deleted.', "They don't go to the Trash."]],
      permanentTitle: 'Permanently Delete Files?',
      permanentOkLabel: 'Delete Permanently',
    });
    expect(warned.text).toBe("⚠️ 2 FILES WILL BE PERMANENTLY DELETED.\nThey don't go to the Trash.\n\nRemove 2 record(s).");
    expect([warned.kind, warned.title, warned.buttons[0]]).toEqual(['warning', 'Permanently Delete Files?', 'Delete Permanently']);
  });
});

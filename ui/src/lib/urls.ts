// Addresses the page opens: the update endpoint (its address and access token are settings in
// local storage; no token is built into the page), its documents and the download pages.

export const updateEndpointKey = 'velmara-update-endpoint';
export const updateTokenKey = 'velmara-update-token';
export const defaultUpdateAddress = 'https://velmara.app/updates';

export interface UpdateEndpoint {
  releaseUrl: string;
  betaUrl: string;
  changelogUrl: string;
  downloadUrl: string;
  betaDownloadUrl: string;
}

type Reader = { getItem(key: string): string | null };

function read(storage: Reader | undefined, key: string): string {
  try {
    return storage?.getItem(key)?.trim() ?? '';
  } catch {
    return '';
  }
}

// null when the stored address is not an http(s) URL.
export function updateEndpoint(
  storage: Reader | undefined = (globalThis as { localStorage?: Reader }).localStorage,
): UpdateEndpoint | null {
  const address = read(storage, updateEndpointKey) || defaultUpdateAddress;
  let base: URL;
  try {
    base = new URL(address.endsWith('/') ? address : `${address}/`);
  } catch {
    return null;
  }
  if (base.protocol !== 'https:' && base.protocol !== 'http:') return null;
  const token = read(storage, updateTokenKey);
  const documentUrl = (name: string) => {
    const url = new URL(name, base);
    if (token) url.searchParams.set('token', token);
    return url.toString();
  };
  return {
    releaseUrl: documentUrl('latest.txt'),
    betaUrl: documentUrl('latest-beta.txt'),
    changelogUrl: documentUrl('changelog.json'),
    downloadUrl: new URL('download', base).toString(),
    betaDownloadUrl: new URL('download/beta', base).toString(),
  };
}

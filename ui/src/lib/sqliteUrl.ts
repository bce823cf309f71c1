// The address a Soundminer database file is opened by: "sqlite://" and the path as it is. The back
// end's opener takes everything after the prefix literally, so nothing here escapes or decodes:
// "%", "%20", "?", "#" and blanks stay as they are in the file's name.
export const sqlitePrefix = 'sqlite://';

export function sqliteUrl(path: string): string {
  return `${sqlitePrefix}${path}`;
}

// The path an address opens; a text without the prefix is taken as a path already.
export function sqlitePath(url: string): string {
  return url.startsWith(sqlitePrefix) ? url.slice(sqlitePrefix.length) : url;
}

// Page-side path joins: Velmara runs on Linux, so every join uses "/".

export function joinPath(folder: string, name: string): string {
  if (folder === '') return name;
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

// A path typed into a location field as the back end lists it: trimmed, "~" as the home folder,
// repeated and trailing slashes dropped.
export function typedPath(text: string, home: string): string {
  const expanded = text.trim().replace(/^~(?=\/|$)/, home || '~');
  const collapsed = expanded.replace(/\/{2,}/g, '/');
  return collapsed.length > 1 ? collapsed.replace(/\/$/, '') : collapsed;
}

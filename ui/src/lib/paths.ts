// Page-side path joins: Velmara runs on Linux, so every join uses "/".

export function joinPath(folder: string, name: string): string {
  if (folder === '') return name;
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

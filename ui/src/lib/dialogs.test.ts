import { describe, expect, it } from 'vitest';

import { permanentConfirmationDialog, startListing, type FolderListing } from './dialogs';

describe('permanent confirmation', () => {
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
    // Return cancels a permanent change; a plain confirmation keeps its first button.
    expect(warned.focus).toBe('Cancel');
    expect(permanentConfirmationDialog(base).focus).toBeUndefined();
  });
});

describe('the folder a chooser opens on', () => {
  // A disk of folders; listing anything else fails as list_dir does, and is counted.
  function disk(folders: string[]) {
    const listed: string[] = [];
    const failed: string[] = [];
    const list = async (path: string): Promise<FolderListing> => {
      if (!folders.includes(path)) {
        failed.push(path);
        throw new Error(`Not a folder: ${path}`);
      }
      listed.push(path);
      const entries = folders
        .filter((other) => other.startsWith(path === '/' ? '/' : `${path}/`) && other !== path && !other.slice(path.length + 1).includes('/'))
        .map((other) => ({ name: other.slice(other.lastIndexOf('/') + 1), dir: true }));
      return { path, parent: path.slice(0, path.lastIndexOf('/')) || '/', entries };
    };
    return { list, listed, failed };
  }
  const databases = '/home/ann/.config/SoundminerV6/Databases';

  it.each([
    ['a fresh home, without Soundminer', ['/', '/home', '/home/ann', '/home/ann/.config'], databases, '/home/ann'],
    ['Soundminer installed', ['/', '/home', '/home/ann', '/home/ann/.config', '/home/ann/.config/SoundminerV6', databases], databases, databases],
    ['a start elsewhere that exists', ['/', '/home/ann', '/media', '/media/sfx'], '/media/sfx', '/media/sfx'],
    ['no start', ['/', '/home/ann'], '', '/home/ann'],
  ])('%s', async (_, folders, start, shown) => {
    const { list, failed } = disk(folders);
    expect((await startListing(start, '/home/ann/', list)).path).toBe(shown);
    expect(failed, 'no listing that fails').toEqual([]);
  });

  it('opens on the home folder when a start elsewhere is gone', async () => {
    const { list } = disk(['/', '/home/ann']);
    expect((await startListing('/media/gone', '/home/ann', list)).path).toBe('/home/ann');
  });
});

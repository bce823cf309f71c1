import { describe, expect, it } from 'vitest';

import { permanentConfirmationDialog } from './dialogs';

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
  });
});

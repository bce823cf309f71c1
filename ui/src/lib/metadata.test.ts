import { describe, expect, it, vi } from 'vitest';

import {
  createMetadata,
  dirtyToggle,
  replaceConfirmation,
  replaceGoDisabled,
  replaceGoLabel,
  replaceNotes,
  replaceSummary,
  type MetadataDeps,
} from './metadata';
import type { MetadataFields, ResultRow } from './results/types';
import { writable } from './store';
import { permanentConfirmationDialog } from './dialogs';
import { missingColumnText } from './failures';
import { sourceTexts } from './resultsSource';

const fields = (changes: Partial<MetadataFields> = {}): MetadataFields => ({
  find: 'Rain',
  replace: 'Storm',
  column: 'FilePath',
  case_sensitive: false,
  mark_dirty: true,
  ...changes,
});

function row(id: number, algorithm = ['Replace']): ResultRow {
  return { id, path: '/SFX', filename: `${id}.wav`, algorithm, channels: 2, bitdepth: 24, samplerate: 48000, duration: '0:01.000', description: '' };
}

// A clock the test moves by hand.
function manualClock() {
  let now = 0;
  const timers = new Map<number, { at: number; run: () => void }>();
  let next = 1;
  return {
    later: (run: () => void, ms: number) => {
      timers.set(next, { at: now + ms, run });
      return next++;
    },
    cancelLater: (handle: unknown) => timers.delete(handle as number),
    advance(ms: number) {
      now += ms;
      for (const [id, timer] of [...timers]) {
        if (timer.at <= now) {
          timers.delete(id);
          timer.run();
        }
      }
    },
  };
}

const opening = { url: 'sqlite:///SFX/Library.sqlite', open: 'open-1' };
const openRecord = { url: opening.url, isLoading: false, error: null, openId: opening.open };

function setup(changes: Partial<MetadataDeps> = {}) {
  const store = writable(fields());
  const clock = manualClock();
  const defaults = {
    invoke: vi.fn(async () => [[row(1)]]),
    prefs: { get: () => ({ columns: ['FilePath'] }) },
    fields: store,
    isRemove: { set: vi.fn() },
    results: { setResults: vi.fn(), clearResults: vi.fn(), metadataLiveStore: { set: vi.fn() }, resultsSourceStore: writable<typeof opening | null>(opening) },
    sourceRecord: vi.fn(() => openRecord as typeof openRecord | { url: string; isLoading: boolean; error: null; openId?: string }),
    shownRows: () => [row(1), row(2, ['Replace', 'Keep']), row(3)],
    ensureDatabaseOpen: vi.fn(async () => {}),
    message: vi.fn(async () => ''),
    confirm: vi.fn(async () => true),
    showStatus: vi.fn(),
    later: clock.later,
    cancelLater: clock.cancelLater,
    log: vi.fn(),
  };
  const deps = { ...defaults, ...changes } as typeof defaults;
  return { deps, store, clock, metadata: createMetadata(deps as unknown as MetadataDeps) };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('Replace Metadata popup texts', () => {
  it('summary, notes, toggle and go button follow the fields and the checked count', () => {
    expect(replaceSummary(fields())).toBe('Replace “Rain” with “Storm” in FilePath');
    expect(replaceSummary(fields({ replace: '', column: 'Description' }))).toBe('Remove “Rain” in Description');
    expect(replaceNotes(fields({ column: 'Filename', case_sensitive: true }), 1)).toEqual([
      'Changes the 1 record checked, matching case. Uncheck any to leave them as they are.',
      'Only file names change (FilePath follows); folders are left alone.',
      'Only the database changes: no files on disk are renamed or moved.',
      "This edits the open database directly and can't be undone.",
    ]);
    expect(replaceNotes(fields({ column: 'Pathname' }), 2)[1]).toBe('Only folder names change (FilePath follows).');
    expect(replaceNotes(fields(), 1200)).toEqual([
      'Changes the 1,200 records checked, in any case. Uncheck any to leave them as they are.',
      'The whole path changes; Filename and Pathname follow.',
      'Only the database changes: no files on disk are renamed or moved.',
      "This edits the open database directly and can't be undone.",
    ]);
    expect(replaceNotes(fields({ column: 'Description' }), 2)).toHaveLength(2);

    expect(dirtyToggle(fields({ column: 'Pathname', mark_dirty: false }))).toMatchObject({ enabled: true, checked: false });
    expect(dirtyToggle(fields({ column: 'Description', mark_dirty: true }))).toEqual({
      enabled: false,
      checked: false,
      title: 'Only filename and path changes are marked dirty',
    });

    const go: [Partial<MetadataFields>, number, string, boolean][] = [
      [{}, 1, 'Replace in 1 record', false],
      [{ replace: '' }, 3, 'Remove in 3 records', false],
      [{}, 0, 'Replace in 0 records', true],
      [{ find: '' }, 3, 'Replace in 3 records', true],
    ];
    for (const [change, checked, label, disabled] of go) {
      expect(replaceGoLabel(fields(change), checked)).toBe(label);
      expect(replaceGoDisabled(fields(change), checked)).toBe(disabled);
    }
  });

  it('the confirmation warns permanently, worded for replacing and for removing', () => {
    expect(permanentConfirmationDialog(replaceConfirmation(fields({ column: 'Description' }), 1500))).toEqual({
      text: "⚠️ 1,500 RECORDS WILL BE CHANGED PERMANENTLY.\nThere's no undo and no safety copy for metadata changes.\n\nReplace “Rain” with “Storm” in Description in 1,500 records.",
      title: 'Replace Metadata?',
      kind: 'warning',
      buttons: ['Replace Permanently', 'Cancel'],
      focus: 'Cancel',
    });
    const removing = permanentConfirmationDialog(replaceConfirmation(fields({ replace: '' }), 1));
    expect(removing.title).toBe('Remove Text?');
    expect(removing.buttons[0]).toBe('Remove Permanently');
    expect(removing.text).toContain('1 RECORD WILL BE CHANGED PERMANENTLY.');
    expect(removing.text).toContain('Remove “Rain” in FilePath in 1 record.');
  });
});

describe('metadata search', () => {
  it('a burst of typing runs one silent search after the last key; column changes search at once', async () => {
    const { deps, metadata, clock } = setup();
    for (let i = 0; i < 4; i++) {
      metadata.searchAsYouType();
      clock.advance(200);
    }
    expect(deps.invoke).not.toHaveBeenCalled();
    clock.advance(150);
    await flush();
    expect(deps.invoke).toHaveBeenCalledTimes(1);
    expect(deps.invoke).toHaveBeenCalledWith('find_metadata', { find: 'Rain', column: 'FilePath', caseSensitive: false, pref: { columns: ['FilePath'] } });
    expect(deps.results.setResults).toHaveBeenCalledWith([[row(1)]], false, opening);
    expect(deps.results.metadataLiveStore.set).toHaveBeenCalledWith(true);
    expect(deps.isRemove.set).toHaveBeenCalledWith(false);

    metadata.searchAsYouType(0);
    clock.advance(0);
    await flush();
    expect(deps.invoke).toHaveBeenCalledTimes(2);
  });

  it('an empty find text never searches while typing', () => {
    const { deps, metadata, clock, store } = setup();
    store.set(fields({ find: '' }));
    metadata.searchAsYouType(0);
    clock.advance(0);
    expect(deps.invoke).not.toHaveBeenCalled();
  });

  it('only the newest reply is shown, and it ends the notice of an earlier search', async () => {
    const answers: ((value: unknown) => void)[] = [];
    const clearSearchNotice = vi.fn();
    const { deps, metadata } = setup({ invoke: vi.fn(() => new Promise((resolve) => answers.push(resolve))) as never, clearSearchNotice });
    const older = metadata.runMetadataSearch(true);
    const newer = metadata.runMetadataSearch(true);
    answers[1]('newer');
    answers[0]('older');
    await Promise.all([older, newer]);
    expect(deps.results.setResults).toHaveBeenCalledTimes(1);
    expect(deps.results.setResults).toHaveBeenCalledWith('newer', false, opening);
    expect(clearSearchNotice).toHaveBeenCalledTimes(1);
  });

  it('drops the rows of a search that another open overtook', async () => {
    let answer: (value: unknown) => void = () => undefined;
    const { deps, metadata } = setup({ invoke: vi.fn(() => new Promise((resolve) => (answer = resolve))) as never });
    const searching = metadata.runMetadataSearch(false);
    deps.sourceRecord.mockReturnValue({ ...openRecord, openId: 'open-2' });
    answer([[row(1)]]);
    await searching;
    expect(deps.results.setResults).not.toHaveBeenCalled();
  });

  it('a silent search retries once after reopening; an explicit one says why it stopped', async () => {
    const failing = vi.fn().mockRejectedValueOnce('gone').mockResolvedValueOnce([[row(1)]]);
    const silent = setup({ invoke: failing as never });
    await silent.metadata.runMetadataSearch(true);
    expect(silent.deps.ensureDatabaseOpen).toHaveBeenCalledTimes(1);
    expect(silent.deps.results.setResults).toHaveBeenCalledWith([[row(1)]], false, opening);
    expect(silent.deps.message).not.toHaveBeenCalled();

    const twice = setup({ invoke: vi.fn().mockRejectedValue('gone') as never });
    await twice.metadata.runMetadataSearch(true);
    expect(twice.deps.message).not.toHaveBeenCalled();
    expect(twice.deps.log).toHaveBeenCalled();

    const explicit = setup({ invoke: vi.fn().mockRejectedValue('database is locked') as never });
    await explicit.metadata.runMetadataSearch(false);
    expect(explicit.deps.ensureDatabaseOpen).not.toHaveBeenCalled();
    expect(explicit.deps.message).toHaveBeenCalledWith("The search couldn't run:\n\ndatabase is locked\n\nTry opening the database again.", {
      title: 'Search Stopped',
      kind: 'error',
    });

    // A column this database lacks is named as such: opening the database again would not help.
    const missing = setup({ invoke: vi.fn().mockRejectedValue('Database query failed: no such column: Keywords') as never });
    await missing.metadata.runMetadataSearch(false);
    expect(missing.deps.message).toHaveBeenCalledWith(missingColumnText('Keywords'), { title: 'Search Stopped', kind: 'error' });

    const locked = setup({ invoke: vi.fn().mockRejectedValue(sourceTexts.locked) as never });
    await locked.metadata.runMetadataSearch(false);
    expect(locked.deps.message).toHaveBeenCalledWith(sourceTexts.locked, { title: 'Search Stopped', kind: 'error' });
  });
});

describe('replaceMetadata', () => {
  it('sends the five fields as they stand and the checked ids, then clears the texts and the results', async () => {
    const { deps, metadata, store } = setup();
    const sent = fields({ column: 'Description', mark_dirty: true });
    store.set(sent);
    await metadata.replaceMetadata();
    expect(deps.confirm).toHaveBeenCalledWith(replaceConfirmation(sent, 2));
    expect(deps.invoke).toHaveBeenCalledWith('replace_metadata', {
      data: { find: 'Rain', replace: 'Storm', column: 'Description', case_sensitive: false, mark_dirty: true, ids: [1, 3] },
      source: opening,
      shown: { '1': '/SFX/1.wav', '3': '/SFX/3.wav' },
    });
    expect(deps.ensureDatabaseOpen, 'a reopen is another opening').not.toHaveBeenCalled();
    expect(store.get()).toMatchObject({ find: '', replace: '', column: 'Description' });
    expect(deps.results.clearResults).toHaveBeenCalled();
    expect(deps.showStatus.mock.calls).toEqual([[true], [false]]);
  });

  it('stops without checked rows, on No, and keeps everything when the command fails', async () => {
    const none = setup({ shownRows: () => [row(1, ['Replace', 'Keep'])] });
    await none.metadata.replaceMetadata();
    expect(none.deps.message).toHaveBeenCalledWith('No records are checked.', expect.anything());
    expect(none.deps.confirm).not.toHaveBeenCalled();

    const declined = setup({ confirm: vi.fn(async () => false) });
    await declined.metadata.replaceMetadata();
    expect(declined.deps.invoke).not.toHaveBeenCalled();

    const failed = setup({ invoke: vi.fn().mockRejectedValue('Update failed: locked') as never });
    await failed.metadata.replaceMetadata();
    expect(failed.deps.message).toHaveBeenCalledWith('An error occurred while replacing metadata.', { title: 'Replace Metadata', kind: 'error' });
    expect(failed.store.get().find).toBe('Rain');
    expect(failed.deps.results.clearResults).not.toHaveBeenCalled();
    expect(failed.deps.showStatus.mock.calls).toEqual([[true], [false]]);

    const empty = setup();
    empty.store.set(fields({ find: '' }));
    await empty.metadata.replaceMetadata();
    expect(empty.deps.message).not.toHaveBeenCalled();
  });

  // The rows name the opening they came from: a re-open, another database or an open started
  // while the confirmation was up sends nothing.
  it.each([
    ['a re-open of the same file', { ...openRecord, openId: 'open-2' }, false, sourceTexts.otherSource],
    ['another database', { ...openRecord, url: 'sqlite:///SFX/Other.sqlite' }, false, sourceTexts.otherSource],
    ['an open started during the confirmation', { url: '', isLoading: true, error: null }, true, sourceTexts.opening],
  ])('refuses rows of %s', async (_what, current, duringConfirmation, said) => {
    const { deps, metadata } = setup();
    if (duringConfirmation)
      deps.confirm.mockImplementation(async () => {
        deps.sourceRecord.mockReturnValue(current);
        return true;
      });
    else deps.sourceRecord.mockReturnValue(current);
    await metadata.replaceMetadata();
    expect(deps.invoke).not.toHaveBeenCalled();
    expect(deps.message).toHaveBeenCalledWith(said, { title: 'Replace Metadata', kind: 'warning' });
  });
});

import { describe, expect, it, vi } from 'vitest';

import { defaultPreferences } from './preferences';
import {
  buildArgs,
  copyPathOf,
  checkArchiveFolder,
  countWork,
  goDisabled,
  goLabel,
  popupTitle,
  processErrorText,
  processTexts,
  processingConfirmation,
  processingOutcome,
  processingReports,
  processRows,
  summaryParts,
  trimSettings,
  type ProcessDeps,
} from './processing';
import { permanentConfirmationDialog } from './dialogs';
import type { ResultRow } from './results/types';
import type { OpeningRecord } from './resultsSource';

function row(id: number, algorithm: string[], extra: Partial<ResultRow> = {}): ResultRow {
  return {
    id,
    path: '/SFX/Rain',
    filename: `take ${id}.wav`,
    algorithm,
    channels: 2,
    bitdepth: 24,
    samplerate: 96000,
    duration: '0:10.000',
    description: '',
    ...extra,
  };
}

const prefs = (changes: Record<string, unknown> = {}) => ({ ...defaultPreferences(), ...changes }) as ReturnType<typeof defaultPreferences>;
const none = { removals: 0, conversions: 0, trims: 0, downsamples: 0 };

describe('popup texts', () => {
  it('titles, summary and go label follow the work', () => {
    const cases: [typeof none, string, string[], string][] = [
      [none, 'Process Records', ['Nothing marked for processing'], 'Process'],
      [{ ...none, removals: 1200, conversions: 1 }, 'Process Records',
        ['1,200 records to remove', '1 dual mono file to convert to mono'], 'Remove 1200 records and convert 1 file to mono'],
      [{ ...none, conversions: 3 }, 'Convert Dual Mono Files', ['3 dual mono files to convert to mono'], 'Convert 3 files to mono'],
      [{ ...none, trims: 1 }, 'Trim Silence', ['1 file to trim'], 'Trim 1 file'],
      [{ ...none, downsamples: 2 }, 'Downsample Files', ['2 files to downsample'], 'Downsample 2 files'],
      [{ ...none, trims: 1, downsamples: 2 }, 'Process Files', ['1 file to trim', '2 files to downsample'], 'Trim 1 file and downsample 2 files'],
    ];
    for (const [counts, title, summary, label] of cases) {
      expect(popupTitle(counts)).toBe(title);
      expect(summaryParts(counts, 'record')).toEqual(summary);
      expect(goLabel(counts, prefs(), false)).toBe(label);
    }
    expect(goLabel({ ...none, removals: 4 }, prefs({ erase_files: 'Trash' }), true)).toBe('Trash 4 files');
  });

  it('the go button waits for a file choice and an archive folder', () => {
    const removing = { ...none, removals: 2 };
    expect(goDisabled(none, prefs(), false, false)).toBe(true);
    expect(goDisabled(removing, prefs({ erase_files: 'Keep' }), true, false)).toBe(true);
    expect(goDisabled(removing, prefs({ erase_files: 'Archive' }), false, false)).toBe(true);
    expect(goDisabled(removing, prefs({ erase_files: 'Archive', archive_folder: '/Old' }), false, false)).toBe(false);
    expect(goDisabled({ ...none, trims: 1 }, prefs({ trim_originals: 'Archive' }), false, false)).toBe(true);
  });
});

describe('arguments', () => {
  it('counts and builds the job lists from the working rows', () => {
    const rows = [
      row(1, ['Basic']),
      row(2, ['DualMono', 'Keep']),
      row(3, ['DualMono', 'Keep', 'NoConvert']),
      row(4, ['TrimSilence', 'Keep']),
      row(5, ['Downsample', 'Keep'], { downsample: [48000, 96000] }),
      row(6, ['Downsample', 'Keep']),
    ];
    expect(countWork(rows)).toEqual({ removals: 1, conversions: 1, trims: 1, downsamples: 2 });
    const args = buildArgs(rows, rows, prefs({ erase_files: 'Archive', archive_folder: '/Old' }), false, true);
    expect(args).toMatchObject({
      records: [1],
      files: ['/SFX/Rain/take 1.wav'],
      clone: true,
      cloneTag: 'thinned',
      delete: { Archive: '/Old' },
      dualMonoOriginals: 'Trash',
      dualMono: [{ id: 2, path: '/SFX/Rain/take 2.wav' }],
      trims: [{ id: 4, path: '/SFX/Rain/take 4.wav' }],
      downsamples: [{ id: 5, path: '/SFX/Rain/take 5.wav', rate: 48000 }],
      stripDualMono: true,
      filesOnly: false,
      trimDb: -60,
      trimPad: 0.5,
      trimGaps: false,
    });
    expect(args.shown, 'each sent row with the path it was shown with, and no row that sends nothing').toEqual({
      '1': '/SFX/Rain/take 1.wav',
      '2': '/SFX/Rain/take 2.wav',
      '4': '/SFX/Rain/take 4.wav',
      '5': '/SFX/Rain/take 5.wav',
    });
    expect(buildArgs([row(1, ['Basic'])], [], prefs(), false, false).files).toEqual(['/SFX/Rain/take 1.wav']);
    const windows = buildArgs([row(1, ['Basic'], { path: 'D:\\SFX' })], [], prefs(), false, false);
    expect(windows.files).toEqual(['D:\\SFX\\take 1.wav']);
    expect(windows.shown).toEqual({ '1': 'D:\\SFX\\take 1.wav' });
  });

  it('leaves out a file that a staying row also names', () => {
    const removed = row(1, ['Basic']);
    const staying = row(9, ['Keep'], { filename: 'take 1.wav' });
    expect(buildArgs([removed], [removed, staying], prefs(), false, true).files).toEqual([]);
  });

  it('trim settings come from the algorithms and the deep mode', () => {
    const algorithms = [
      { id: 'silent', silent_db: -48 },
      { id: 'trim', trim_pad: 0.25, trim_gaps: true },
    ];
    expect(trimSettings({ algorithms, deep_mode: 'trim' } as never)).toEqual({ trimDb: -48, trimPad: 0.25, trimGaps: true });
    expect(trimSettings({ algorithms, deep_mode: 'trim_ends' } as never).trimGaps).toBe(false);
    expect(trimSettings({ algorithms: [], deep_mode: 'trim_gaps' } as never)).toEqual({ trimDb: -60, trimPad: 0.5, trimGaps: true });
  });
});

describe('checks and confirmation', () => {
  it('the archive folder must be set and exist', async () => {
    const archive = { ...none, removals: 1 };
    const cases: [Record<string, unknown>, () => Promise<boolean>, boolean, string | null][] = [
      [{ erase_files: 'Trash' }, async () => true, true, null],
      [{ erase_files: 'Archive' }, async () => true, false, 'Please set a valid Archive Folder before continuing.'],
      [{ erase_files: 'Archive', archive_folder: '/Old' }, async () => false, false,
        'Archive folder does not exist: /Old\n\nPlease select a valid folder.'],
      [{ erase_files: 'Archive', archive_folder: '/Old' }, async () => Promise.reject('no'), false,
        'Cannot access archive folder: /Old\n\nPlease check the path and permissions.'],
    ];
    for (const [changes, exists, ok, shown] of cases) {
      const message = vi.fn(async (_text: string, _options?: unknown) => 'OK');
      const invoke = vi.fn(exists) as never;
      expect(await checkArchiveFolder(prefs(changes), archive, { invoke, message })).toBe(ok);
      expect(message.mock.calls[0]?.[0] ?? null).toBe(shown);
    }
  });

  it('warns of permanent deletes first, then of removal without a copy', () => {
    const confirmation = processingConfirmation({ ...none, removals: 2, conversions: 1 }, false,
      prefs({ erase_files: 'Delete', dual_mono_originals: 'Delete' }), false);
    const dialog = permanentConfirmationDialog(confirmation);
    expect(dialog.title).toBe('Permanently Delete Files?');
    expect(dialog.buttons).toEqual(['Delete Permanently', 'Cancel']);
    expect(dialog.text).toBe(
      "⚠️ 3 FILES WILL BE PERMANENTLY DELETED.\nThey don't go to the Trash and can't be recovered.\n\n" +
        "⚠️ 2 RECORDS WILL BE PERMANENTLY REMOVED FROM THIS DATABASE.\nThere's no safety copy of the database, so they can't be brought back. (Turn on the safety copy in this window to keep the original.)\n\n" +
        'Remove 2 record(s); their audio files are deleted permanently.\n\n' +
        'Convert 1 dual mono file(s) to mono; the originals are moved to the Trash.'.replace('moved to the Trash', 'deleted permanently'),
    );
    const plain = permanentConfirmationDialog(processingConfirmation({ ...none, trims: 1 }, false, prefs(), false));
    expect(plain).toMatchObject({ title: 'Process Records', kind: 'info', buttons: ['Process', 'Cancel'] });
    expect(plain.text).toBe('Trim silence from 1 file(s); the untrimmed originals are moved to the Trash.\n\nThis database is changed directly.');
  });
});

describe('reports', () => {
  it('tells what was done and lists the first failures', () => {
    const failed = Array.from({ length: 12 }, (_, i) => `f${i}`);
    const reports = processingReports(
      { db: 'x', converted: [1], failed, trimmed: [], untrimmed: 2, downsampled: [] },
      { ...none, conversions: 3, trims: 5 },
      true,
    );
    expect(reports[0].text).toBe(`1 Dual Mono file(s) converted to Mono.\n\n12 file(s) could not be converted:\n${failed.slice(0, 10).join('\n')}\n...and 2 more`);
    expect(reports[1]).toEqual({
      title: 'Trim Silence',
      text: `0 file(s) trimmed. 2 had nothing to trim when checked sample by sample, and were left as they were.\n\nSome files couldn't be processed:\n${failed.slice(0, 10).join('\n')}`,
    });
    expect(processErrorText('PERMISSION_ERROR: Failed to delete files: x')).toMatch(/administrator privileges/);
    expect(processErrorText('Failed to remove records: locked')).toBe('Error: Failed to remove records: locked');
  });
});

describe('processRows', () => {
  const opening = { url: 'sqlite:///SFX/Library.sqlite', open: 'open-1' };
  // `onDisk`: which of the database files asked about are there (by default the database alone).
  function deps(rows: ResultRow[], reply: unknown, changes: Record<string, unknown> = {}, onDisk = [opening.url]) {
    const calls: string[] = [];
    const record: OpeningRecord = { url: opening.url, isLoading: false, error: null, openId: opening.open };
    const d: ProcessDeps & { record: OpeningRecord } = {
      record,
      workingRows: () => rows,
      allRows: () => rows,
      prefs: () => prefs(changes),
      isFilesOnly: () => false,
      isMac: () => true,
      invoke: vi.fn(async (name: string, args?: Record<string, unknown>) => {
        if (name === 'validate_recent_db_paths') return (args!.paths as string[]).filter((path) => onDisk.includes(path)) as never;
        calls.push(name);
        expect(args?.source).toEqual(opening);
        if (reply instanceof Error) throw reply.message;
        return reply as never;
      }) as never,
      message: vi.fn(async (text: string) => void calls.push(`message ${text.split('\n')[0]}`)),
      confirm: vi.fn(async () => true),
      closePopup: () => calls.push('close'),
      showStatus: (shown) => calls.push(`status ${shown}`),
      setOutcome: (outcome) => calls.push(`outcome ${outcome?.line ?? 'none'}`),
      results: {
        removeResultRows: (ids) => calls.push(`removed ${ids}`),
        applyConvertedToMono: (ids) => calls.push(`mono ${ids}`),
        applyTrimmed: () => undefined,
        applyDownsampled: () => undefined,
      },
      openUrl: () => 'sqlite:///SFX/Library.sqlite',
      resultsSource: () => opening,
      sourceRecord: () => d.record,
      setDatabase: async (url) => void calls.push(`open ${url}`),
      rememberScroll: () => () => calls.push('scroll back'),
      later: (run) => run(),
    };
    return { d, calls };
  }

  it('runs, applies the reply and opens the copy', async () => {
    const { d, calls } = deps([row(1, ['Basic']), row(2, ['DualMono', 'Keep'])], {
      db: 'sqlite:///SFX/Library_thinned.sqlite', converted: [2], failed: [], trimmed: [], untrimmed: 0, downsampled: [],
    });
    await processRows(false, d);
    expect(calls).toEqual([
      'close', 'status true', 'remove_records', 'removed 1', 'mono 2', 'outcome 1 file converted to mono',
      'message 1 Dual Mono file(s) converted to Mono.', 'status false',
      'open sqlite:///SFX/Library_thinned.sqlite', 'status false', 'scroll back',
    ]);
  });

  it('says what a run did as its reply counts it, with the files it kept', async () => {
    const kept = Array.from({ length: 12 }, (_, i) => ({ path: `/SFX/Rain/take ${i}.wav`, reason: 'A record that stays still uses it' }));
    const { d, calls } = deps([row(1, ['Basic']), row(2, ['Basic'])], {
      db: opening.url, converted: [], failed: [], trimmed: [], untrimmed: 0, downsampled: [], removed: 2, filesActed: 1, kept,
    }, { erase_files: 'Trash' });
    await processRows(false, d);
    expect(calls).toContain('outcome 2 records removed · 1 file moved to the Trash · 12 files kept in place');
    const shown = vi.mocked(d.message).mock.calls.map(([text]) => text).find((text) => text.startsWith('2 records removed'))!;
    expect(shown.split('\n')).toEqual([
      '2 records removed · 1 file moved to the Trash · 12 files kept in place.',
      '',
      '12 files were left in place:',
      ...kept.slice(0, 10).map((file) => `${file.path}: ${file.reason}`),
      '...and 2 more',
    ]);
  });

  // A reply without the counts (an older back end) shows nothing for them.
  it.each([
    [{ removed: 0, filesActed: 0, kept: [] }, null],
    [{}, null],
    [{ removed: 1, filesActed: 1 }, '1 record removed · 1 file moved to the archive folder'],
    [{ removed: 3, filesActed: 0, failed: ['x: gone'] }, '3 records removed · 1 file failed'],
  ])('words the outcome of %j', (counts, line) => {
    const reply = { db: '', converted: [], failed: [], trimmed: [], untrimmed: 0, downsampled: [], ...counts };
    expect(processingOutcome(reply, { delete: { Archive: '/A' } }, false)?.line ?? null).toBe(line);
  });

  it('stops with nothing to do and shows a failed run', async () => {
    const idle = deps([row(1, ['Keep'])], null);
    await processRows(true, idle.d);
    expect(idle.calls).toEqual(['message No selected records to remove!', 'status false', 'scroll back']);
    const failing = deps([row(1, ['Basic'])], new Error('Failed to remove records: disk I/O error'));
    await processRows(false, failing.d);
    expect(failing.calls).toContain('message Error: Failed to remove records: disk I/O error');
    expect(failing.calls).not.toContain('removed 1');
  });

  // A database file that went, or a copy name that is taken, is said before the question.
  it.each([
    ['the database is gone', [], { safety_db: true }, 'message This database was moved or deleted since it was opened.'],
    ['the copy exists', [opening.url, 'sqlite:///SFX/Library_thinned.sqlite'], { safety_db: true }, 'message A copy named Library_thinned.sqlite already exists: choose another name or remove it.'],
  ])('refuses before the confirmation when %s', async (_what, onDisk, changes, said) => {
    const { d, calls } = deps([row(1, ['Basic'])], null, changes, onDisk);
    await processRows(false, d);
    expect(calls).toEqual([said, 'status false', 'scroll back']);
    expect(d.confirm).not.toHaveBeenCalled();
  });

  it('words the same causes met by the run itself', () => {
    expect(processErrorText('Failed to create database clone: Source database not found: /SFX/Library.sqlite')).toBe(processTexts.sourceGone);
    expect(processErrorText('Failed to create database clone: Target database already exists: /SFX/Library_thinned.sqlite')).toBe(
      processTexts.copyExists('Library_thinned.sqlite'),
    );
    expect(copyPathOf('/SFX/My.sqlite Files/Lib.sqlite', 'thinned')).toBe('/SFX/My.sqlite Files/Lib_thinned.sqlite');
  });

  // The rows name the opening they came from: another opening, one in progress, or one that
  // starts while the confirmation is up sends nothing.
  it.each([
    ['another database', () => ({ url: 'sqlite:///SFX/Other.sqlite', isLoading: false, error: null, openId: 'open-2' }), false],
    ['a re-open of the same file', () => ({ url: opening.url, isLoading: false, error: null, openId: 'open-2' }), false],
    ['an open in progress', () => ({ url: '', isLoading: true, error: null }), false],
    ['an open started during the confirmation', () => ({ url: '', isLoading: true, error: null }), true],
  ])('refuses results of %s', async (_what, current, duringConfirmation) => {
    const { d, calls } = deps([row(1, ['Basic'])], { db: opening.url, converted: [], failed: [], trimmed: [], untrimmed: 0, downsampled: [] });
    if (duringConfirmation)
      d.confirm = vi.fn(async () => {
        d.record = current();
        return true;
      });
    else d.record = current();
    await processRows(false, d);
    expect(calls).not.toContain('remove_records');
    expect(calls.some((call) => call === 'message These results are from another database. Search again.' || call.startsWith('message The database is changing'))).toBe(true);
  });
});

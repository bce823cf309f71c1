import { describe, expect, it, vi } from 'vitest';

import { createRowActions } from './actions';
import type { ResultRow } from './types';
import { makeRow } from './fixtures';

const rows = (n: number): ResultRow[] =>
  Array.from({ length: n }, (_, i) => makeRow({ id: i + 1, path: '/media/me/Drive/sfx', filename: `${i}.wav` }));

function setUp(selected: ResultRow[], invoke = vi.fn(async (_name: string, _args?: Record<string, unknown>) => null as unknown), answer = 'Cancel') {
  const message = vi.fn(async (_text: string, _options?: unknown) => answer);
  const actions = createRowActions({ invoke: invoke as never, message, selectedRows: () => selected, log: () => {} });
  return { actions, invoke, message };
}

describe('row actions', () => {
  it('asks before revealing more than 20 files and reveals 20 at once', async () => {
    const many = setUp(rows(21));
    await many.actions.revealSelected();
    expect(many.message.mock.calls[0][0]).toBe('Reveal 21 files in the file manager? This can open many file manager windows.');
    expect(many.invoke).not.toHaveBeenCalled();
    const few = setUp(rows(20));
    await few.actions.revealSelected();
    expect(few.message).not.toHaveBeenCalled();
    expect((few.invoke.mock.calls[0][1] as { paths: string[] }).paths[0]).toBe('/media/me/Drive/sfx/0.wav');
  });

  it('counts the missing files of a failed reveal', async () => {
    const invoke = vi.fn(async () => Promise.reject('File does not exist: /a.wav\nFile does not exist: /b.wav'));
    const { actions, message } = setUp(rows(3), invoke);
    await actions.revealSelected();
    expect(message.mock.calls[0][0]).toBe("Couldn't find 2 of the 3 selected files. Their drive may not be connected, or they were moved or deleted.");
  });

  it('refuses more than 1,000 files for Soundminer and sends 1,000', async () => {
    const refused = setUp(rows(1001));
    await refused.actions.sendSelected();
    expect(refused.invoke).not.toHaveBeenCalled();
    expect(refused.message.mock.calls[0][0]).toContain("That's 1,001 files.");
    const sent = setUp(rows(1000), vi.fn(async () => ({ failed: 0 })));
    await sent.actions.setSelectedInSoundminer();
    expect(sent.invoke.mock.calls[0][1]).toMatchObject({ clearFirst: true });
    expect(sent.message).not.toHaveBeenCalled();
  });

  it('tells to quit the other app whichever app holds Soundminer', async () => {
    for (const answer of ['link_in_use', 'link_in_use_other']) {
      const { actions, message } = setUp(rows(1), vi.fn(async () => Promise.reject(answer)));
      await actions.sendSelected();
      expect(message.mock.calls[0]).toEqual([
        'Soundminer can only talk to one app at a time, and another app is using it. Quit that app and try again.',
        { title: 'Soundminer Is In Use', kind: 'warning' },
      ]);
    }
  });

  it('plays a row and stops it on the second click', async () => {
    const { actions, invoke } = setUp([]);
    const [row] = rows(1);
    await actions.playOrStop(row);
    await actions.playOrStop(row);
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['play_audio', 'stop_audio']);
    expect(actions.lastPlayed()).toBe('');
  });
});

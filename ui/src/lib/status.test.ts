import { describe, expect, it } from 'vitest';

import { createStatus, initialProgress, pageStepTexts, progressIsSaved, statusLine, statusTitle } from './status';

type Handler = (event: { payload: unknown }) => void;

async function listening() {
  const handlers = new Map<string, Handler[]>();
  const logged: string[] = [];
  const status = createStatus((message) => logged.push(message));
  const listen = async (event: string, handler: Handler) => {
    handlers.set(event, [...(handlers.get(event) ?? []), handler]);
    return () => undefined;
  };
  await status.installSearchListeners(listen);
  const emit = (event: string, payload: unknown) => (handlers.get(event) ?? []).forEach((h) => h({ payload }));
  return { status, emit, logged, handlers, listen };
}

describe('run state', () => {
  it('leaves the cancelling state whenever the run stops showing', () => {
    const status = createStatus(() => undefined);
    status.setShowStatus(true);
    status.cancelling.set(true);
    status.setShowStatus(true);
    expect(status.cancelling.get()).toBe(true);
    status.setShowStatus(false);
    expect(status.cancelling.get()).toBe(false);
    expect(status.showStatus.get()).toBe(false);
  });

  it('listens once, however often it is asked', async () => {
    const w = await listening();
    await w.status.installSearchListeners(w.listen);
    expect([...w.handlers.values()].map((list) => list.length)).toEqual([1, 1, 1]);
    expect(w.logged).toEqual(['Search listeners already initialized']);
  });
});

describe('progress', () => {
  it.each([
    ['a number', { progress: 42, message: 'Hashing', stage: 'Hash' }, 42, 'Hashing', 'Hash'],
    ['a number as text', { progress: '7' }, 7, initialProgress.searchMessage, ''],
    ['above 100', { progress: 150 }, 100, initialProgress.searchMessage, ''],
    ['below 0', { progress: -5 }, 0, initialProgress.searchMessage, ''],
    ['no number at all, and texts of another kind', { progress: 'soon', message: 3, stage: null }, 0, initialProgress.searchMessage, ''],
    ['no payload', null, 0, initialProgress.searchMessage, ''],
  ])('reads a main status with %s', async (_, payload, progress, message, stage) => {
    const w = await listening();
    w.emit('search-status', payload);
    expect(w.status.progress.get()).toMatchObject({ searchProgress: progress, searchMessage: message, searchStage: stage });
  });

  it('keeps the main and the sub-status apart', async () => {
    const w = await listening();
    w.emit('search-status', { progress: 30, message: 'Main' });
    w.emit('search-sub-status', { progress: 80, message: 'Sub', stage: 'Reading' });
    expect(w.status.progress.get()).toMatchObject({
      searchProgress: 30,
      searchMessage: 'Main',
      subsearchProgress: 80,
      subsearchMessage: 'Sub',
      subsearchStage: 'Reading',
    });
  });

  it('never reads 100 while the page still has the reply to take in', async () => {
    const w = await listening();
    w.status.awaitReply(true);
    w.emit('search-status', { progress: 60, message: 'Grouping' });
    expect(w.status.progress.get().searchProgress).toBe(60);
    w.emit('search-status', { progress: 100, message: 'Done' });
    expect(w.status.progress.get()).toMatchObject({
      searchProgress: 99,
      searchStage: pageStepTexts.receivingStage,
      searchMessage: pageStepTexts.receiving,
    });
    w.status.showResultsStep(1);
    expect(w.status.progress.get().searchMessage).toBe('Building the table of 1 record…');
    w.status.showResultsStep(12345);
    expect(w.status.progress.get().searchMessage).toBe('Building the table of 12,345 records…');

    w.status.awaitReply(false);
    w.emit('search-status', { progress: 100, message: 'Done' });
    expect(w.status.progress.get()).toMatchObject({ searchProgress: 100, searchMessage: 'Done' });
  });

  it('keeps the last notice of why nothing was found, or none', async () => {
    const w = await listening();
    w.emit('search-reason', { reason: 'no-duplicates' });
    expect(w.status.noResultsReason.get()).toEqual({ reason: 'no-duplicates', detail: '' });
    w.emit('search-reason', { reason: 'offline', detail: 'Drive X' });
    expect(w.status.noResultsReason.get()).toEqual({ reason: 'offline', detail: 'Drive X' });
    w.emit('search-reason', { reason: 7 });
    expect(w.status.noResultsReason.get()).toBeNull();
  });
});

describe('status texts', () => {
  it('say the run is stopping while it is cancelled', () => {
    const p = { ...initialProgress, searchStage: 'Hashing', searchMessage: '3 of 9' };
    expect([statusTitle(p, false), statusLine(p, false)]).toEqual(['Hashing', '3 of 9']);
    expect([statusTitle(p, true), statusLine(p, true)]).toEqual(['Cancelling…', 'Stopping the search']);
    expect(statusTitle({ ...p, searchStage: '' }, false)).toBe('Working');
  });

  it.each([
    [true, 'duplicates', undefined, true],
    [false, 'audio', undefined, true],
    [false, 'cleanup', 'deep', true],
    [false, 'cleanup', 'basic', false],
    [false, 'duplicates', 'deep', false],
    [false, undefined, undefined, false],
  ])('a files-only %s run of type %s (cleanup %s) is saved as it goes: %s', (filesOnly, type, cleanup, saved) => {
    expect(progressIsSaved(filesOnly, type, cleanup)).toBe(saved);
  });
});

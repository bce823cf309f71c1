import { describe, expect, it } from 'vitest';

import {
  archiveFolderLabel,
  criteriaToRemove,
  followOtherWindow,
  isAudioFileEntry,
  isFolderSource,
  pageFromQuery,
  shownCriteria,
  shownTags,
  splitTagInput,
  tagClick,
  tagCountText,
  type PageId,
} from './preferencesPages';

describe('choosing the page', () => {
  it.each([
    ['?page=hotkeys', 'hotkeys'],
    ['?page=audioData', 'audioData'],
    ['?page=nope', 'matchCriteria'],
    ['', 'matchCriteria'],
  ])('%j shows %s', (query, page) => {
    expect(pageFromQuery(query)).toBe(page);
  });

  it('follows the other window: presets, preferences, shortcuts and known pages', async () => {
    const handlers = new Map<string, (event: { payload: unknown }) => void>();
    const seen: unknown[] = [];
    const stop = await followOtherWindow({
      listen: async (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
      applyPreset: (payload) => seen.push(['preset', payload]),
      reloadPreferences: () => seen.push(['reload']),
      reloadHotkeys: () => seen.push(['hotkeys']),
      selectPage: (page: PageId) => seen.push(['page', page]),
      log: { error: () => undefined },
    });
    const send = (event: string, payload: unknown) => handlers.get(event)?.({ payload });
    send('preferences-page', { page: 'audioData' });
    send('preferences-page', { page: 'elsewhere' });
    send('preset-change', { preset: { name: 'X' } });
    send('preference-change', { timestamp: 1 });
    send('hotkey-change', { timestamp: 1, count: 31 });
    expect(seen).toEqual([['page', 'audioData'], ['preset', { preset: { name: 'X' } }], ['reload'], ['hotkeys']]);
    stop();
    expect(handlers.size).toBe(0);
  });
});

describe('page lists', () => {
  it('removes Filename only with Cmd or Ctrl held, and shows it first', () => {
    expect(criteriaToRemove(['Filename', 'Channels'], false)).toEqual(['Channels']);
    expect(criteriaToRemove(['Filename', 'Channels'], true)).toEqual(['Filename', 'Channels']);
    expect(shownCriteria(['Channels', 'Filename', 'Duration'])).toEqual(['Filename', 'Channels', 'Duration']);
  });

  it('splits typed tags at commas and orders them ignoring case and accents', () => {
    expect(splitTagInput('-AB_, ,  ,-CD_')).toEqual(['-AB_', '-CD_']);
    expect(shownTags(['-b_', '-É_', '-A_', '-e_'])).toEqual(['-A_', '-b_', '-É_', '-e_']);
    expect(tagCountText(42, 0)).toBe('42 tags');
    expect(tagCountText(42, 3)).toBe('42 tags · 3 selected');
  });

  it('selects tags by click, Shift range from the anchor and Alt all-or-none', () => {
    const shown = ['a', 'b', 'c', 'd', 'e'];
    const none = { altKey: false, shiftKey: false };
    let step = tagClick([], null, shown, 'b', none);
    expect(step).toEqual({ selected: ['b'], anchor: 'b' });
    step = tagClick(step.selected, step.anchor, shown, 'd', { altKey: false, shiftKey: true });
    expect(step).toEqual({ selected: ['b', 'c', 'd'], anchor: 'b' });
    step = tagClick(step.selected, step.anchor, shown, 'c', none);
    expect(step.selected).toEqual(['b', 'd']);
    expect(tagClick(step.selected, step.anchor, shown, 'a', { altKey: true, shiftKey: false }).selected).toEqual([]);
    expect(tagClick([], null, shown, 'a', { altKey: true, shiftKey: false }).selected).toEqual(shown);
  });

  it.each([
    ['Archive Folder', 'Not chosen'],
    ['', 'Not chosen'],
    ['D:\\Archive\\SFX', 'SFX'],
    ['/media/ada/Archive/SFX/', 'SFX'],
  ])('archive folder %j reads %j', (folder, label) => {
    expect(archiveFolderLabel(folder)).toBe(label);
  });

  it('tells files from folders and folder searches from databases', () => {
    expect(isAudioFileEntry('/Lib/Door.WAV')).toBe(true);
    expect(isAudioFileEntry('/Lib/Doors.wavs')).toBe(false);
    expect(isFolderSource(JSON.stringify({ url: 'Folder Search', name: 'File System Search' }))).toBe(true);
    expect(isFolderSource(JSON.stringify({ url: 'sqlite:///db.sqlite' }))).toBe(false);
    expect(isFolderSource('null')).toBe(false);
  });
});

import { describe, expect, it } from 'vitest';

import { loadPlan, newOpenId, resultsRefusal, sourceTexts } from './resultsSource';

const url = 'sqlite:///SFX/Library.sqlite';
const open = { url, isLoading: false, error: null, openId: 'open-1' };

describe('results source', () => {
  it('names every opening apart, with or without randomUUID', () => {
    expect(newOpenId()).not.toBe(newOpenId());
    const bytes = { getRandomValues: <T extends ArrayBufferView | null>(array: T) => (new Uint8Array(array!.buffer).fill(171), array) };
    expect(newOpenId(bytes as never)).toBe('ab'.repeat(16));
  });

  it.each([
    ['the opening open now', { url, open: 'open-1' }, open, null],
    ['a re-open of the same file', { url, open: 'open-1' }, { ...open, openId: 'open-2' }, sourceTexts.otherSource],
    ['another database', { url: 'sqlite:///SFX/Other.sqlite', open: 'open-1' }, open, sourceTexts.otherSource],
    ['no known source', null, open, sourceTexts.otherSource],
    ['a record from before openings had names', { url, open: 'open-1' }, { ...open, openId: undefined }, sourceTexts.otherSource],
    ['a source that is opening', { url, open: 'open-1' }, { url: '', isLoading: true, error: null }, sourceTexts.opening],
    ['a failed open', { url, open: 'open-1' }, { url: '', isLoading: false, error: 'gone' }, sourceTexts.otherSource],
  ])('results of %s', (_what, results, record, refusal) => {
    expect(resultsRefusal(results, record)).toBe(refusal);
  });

  it('plans Load Results by the saved source', () => {
    expect(loadPlan({ url, name: 'Library' }, { ...open, openId: 'open-9' })).toEqual({ reopen: { url, name: 'Library' } });
    expect(loadPlan({ url, name: 'Library' }, { ...open, openId: undefined }), 'a record of an earlier run').toEqual({ reopen: { url, name: 'Library' } });
    expect(loadPlan({ url: 'sqlite:///SFX/Other.sqlite', name: 'Other' }, open)).toEqual({ openFirst: { url: 'sqlite:///SFX/Other.sqlite', name: 'Other' } });
    expect(loadPlan({ url: 'Folder Search', name: 'File System Search' }, open)).toEqual({ refuse: sourceTexts.savedFromFolders });
    expect(loadPlan(null, open)).toEqual({ refuse: sourceTexts.savedWithoutSource });
  });
});

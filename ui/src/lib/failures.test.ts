import { describe, expect, it } from 'vitest';

import { databaseGoneText, failureText, failureTexts, missingColumnText } from './failures';
import { processErrorText, processTexts } from './processing';

describe('failures in the user’s words', () => {
  it.each<[string, unknown, string]>([
    ['a fetch with no answer', new TypeError('Failed to fetch'), failureTexts.backendGone],
    ['the same in another browser', 'TypeError: NetworkError when attempting to fetch resource.', failureTexts.backendGone],
    ['a page from an earlier start', 'forbidden', failureTexts.earlierStart],
    ['the same as an error object', new Error('forbidden'), failureTexts.earlierStart],
    ['a column the database lacks', 'Database query failed: no such column: Keywords', missingColumnText('Keywords')],
    ['a qualified column', 'no such column: justinmetadata.Keywords', missingColumnText('Keywords')],
    ['an open database deleted', 'Source database not found: /sfx/Main.sqlite', databaseGoneText('/sfx/Main.sqlite')],
    ['a back-end text of its own', 'Soundminer is running. Please quit Soundminer, then try again.', 'Soundminer is running. Please quit Soundminer, then try again.'],
  ])('%s', (_, error, shown) => {
    expect(failureText(error)).toBe(shown);
  });

  it('leaves no raw text in the processing message', () => {
    expect(processErrorText('forbidden')).toBe(failureTexts.earlierStart);
    expect(processErrorText('Source database not found: /sfx/Main.sqlite')).toBe(processTexts.sourceGone);
    expect(processErrorText(new TypeError('Failed to fetch'))).toBe(failureTexts.backendGone);
  });
});

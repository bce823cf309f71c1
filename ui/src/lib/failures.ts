// Failures the page words itself: a back end that stopped answering, a page left from an earlier
// start, and the database-level causes that arrive as SQLite's or the file system's words. Each
// says what happened and what to do; any other text is the back end's own and passes unchanged.

export const failureTexts = {
  backendGone: "Velmara has stopped, so this window can't reach it. Start Velmara again, then reload this window (F5).",
  earlierStart: 'This window is from an earlier start of Velmara. Reload it (F5) to reconnect.',
};

export function missingColumnText(column: string): string {
  return `This database has no column “${column}”. Choose another column under In (in the Search window or below the results).`;
}

export function databaseGoneText(path: string): string {
  return `The database file is gone: ${path} was moved or deleted. Open it from where it is now, or choose another database.`;
}

// The browser's words for a request that got no answer, or whose answer broke off.
export function isConnectionFailure(error: unknown): boolean {
  const text = error instanceof Error ? `${error.name}: ${error.message}` : String(error);
  return /Failed to fetch|NetworkError|network error|Load failed|ERR_CONNECTION|ECONNREFUSED/i.test(text);
}

// The text to show for a failed command: the page's own wording where the cause is one of the
// above, else the text as the back end gave it.
export function failureText(error: unknown): string {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  if (text === failureTexts.backendGone || text === failureTexts.earlierStart) return text;
  if (/^(Error: )?forbidden$/i.test(text.trim())) return failureTexts.earlierStart;
  if (isConnectionFailure(error) || /^Velmara is not reachable:/.test(text)) return failureTexts.backendGone;
  const column = /no such column: ([^\s,;]+)/.exec(text);
  if (column) return missingColumnText(column[1].replace(/^["'`[]|["'`\]]$/g, '').replace(/^[\w]+\./, ''));
  const gone = /^Source database not found: (.+)$/.exec(text);
  if (gone) return databaseGoneText(gone[1]);
  return text;
}

// Whether the text is one the page worded (so it stands alone, without the caller's frame).
export function isPageWorded(text: string): boolean {
  return text === failureTexts.backendGone || text === failureTexts.earlierStart || text.startsWith('This database has no column “') || text.startsWith('The database file is gone: ');
}

// A command's reply, from the request to the value: the POST to /invoke/<name>, the reply's text
// as it arrives (a large reply in pieces, any other whole), and the value or the error text the
// caller sees. Uses no page globals, so a worker reads replies through it as the page does.

import { bodyText, parseJsonInPieces } from './replyParser';

// A reply longer than this, or of unknown length, is read and parsed in pieces.
export const largeReplyBytes = 1 << 20;

export const pageKeyHeader = 'X-Velmara-Page-Key';

export interface Reply {
  ok: boolean;
  // The text comes in pieces to be parsed as they arrive; otherwise it is one piece.
  large: boolean;
  text: AsyncIterable<string>;
}

async function* whole(read: () => Promise<string>): AsyncIterable<string> {
  yield await read();
}

// Sends the command; rejects with "Velmara is not reachable: …" when no reply comes.
export async function fetchReply(
  name: string,
  body: string,
  pageKey: string,
  fetchFn: typeof fetch = fetch,
  signal?: AbortSignal,
): Promise<Reply> {
  let response: Response;
  try {
    response = await fetchFn(`/invoke/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [pageKeyHeader]: pageKey },
      body,
      credentials: 'same-origin',
      signal,
    });
  } catch (error) {
    throw `Velmara is not reachable: ${String(error)}`;
  }
  const length = response.headers.get('Content-Length');
  if (response.ok && response.body && (length === null || Number(length) > largeReplyBytes))
    return { ok: true, large: true, text: bodyText(response.body) };
  return { ok: response.ok, large: false, text: whole(() => response.text()) };
}

// Resolves with the reply's value; rejects with its error text (a string).
export async function replyValue<T>(name: string, reply: Reply): Promise<T> {
  if (reply.large) {
    try {
      return (await parseJsonInPieces(reply.text)) as T;
    } catch (error) {
      throw `The reply of ${name} could not be read: ${String(error)}`;
    }
  }
  let text = '';
  for await (const piece of reply.text) text += piece;
  let body: unknown = text;
  try {
    body = JSON.parse(text);
  } catch {
    // keep the raw text
  }
  if (!reply.ok) throw typeof body === 'string' ? body : JSON.stringify(body);
  return body as T;
}

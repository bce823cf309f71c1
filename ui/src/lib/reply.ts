// A command's reply, from the request to the value: the POST to /invoke/<name>, the reply's text
// as it arrives (a large reply in pieces, any other whole), and the value or the error text the
// caller sees. Uses no page globals, so a worker reads replies through it as the page does.

import { failureTexts, isConnectionFailure } from './failures';
import { bodyText, joinSplitPieces, parseJsonInPieces } from './replyParser';

// A reply longer than this, or of unknown length, is read and parsed in pieces.
export const largeReplyBytes = 1 << 20;

export const pageKeyHeader = 'X-Velmara-Page-Key';

export interface Reply {
  ok: boolean;
  // The text comes in pieces to be parsed as they arrive; otherwise it is one piece.
  large: boolean;
  // The pieces are those of a reply the worker split (see joinSplitPieces).
  split?: boolean;
  text: AsyncIterable<string>;
}

async function* whole(read: () => Promise<string>): AsyncIterable<string> {
  yield await read();
}

// How much of a reply has arrived: bytes received, and the reply's length when it has one.
export type ReplyBytes = (received: number, total: number | null) => void;

// The body as it arrives, counted into `onBytes`.
function countedBody(body: ReadableStream<Uint8Array>, total: number | null, onBytes: ReplyBytes): ReadableStream<Uint8Array> {
  let received = 0;
  return body.pipeThrough(
    new TransformStream<Uint8Array, Uint8Array>({
      transform(chunk, controller) {
        received += chunk.byteLength;
        onBytes(received, total);
        controller.enqueue(chunk);
      },
    }),
  );
}

// Sends the command; rejects with the page's own words when no reply comes (the back end has
// stopped) or the back end refuses the page (it is from an earlier start). A large reply's bytes
// are counted into `onBytes` as they arrive.
export async function fetchReply(
  name: string,
  body: string,
  pageKey: string,
  fetchFn: typeof fetch = fetch,
  signal?: AbortSignal,
  onBytes?: ReplyBytes,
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
    if (signal?.aborted) throw error;
    throw failureTexts.backendGone;
  }
  if (response.status === 403) throw failureTexts.earlierStart;
  const length = response.headers.get('Content-Length');
  if (response.ok && response.body && (length === null || Number(length) > largeReplyBytes)) {
    const total = length === null ? null : Number(length);
    const stream = onBytes ? countedBody(response.body, total, onBytes) : response.body;
    return { ok: true, large: true, text: brokenOffAsGone(bodyText(stream)) };
  }
  return {
    ok: response.ok,
    large: false,
    text: whole(() =>
      response.text().catch((error) => {
        throw isConnectionFailure(error) ? failureTexts.backendGone : error;
      }),
    ),
  };
}

// A reply that breaks off because the back end stopped says so in the page's words.
async function* brokenOffAsGone(pieces: AsyncIterable<string>): AsyncIterable<string> {
  try {
    yield* pieces;
  } catch (error) {
    throw isConnectionFailure(error) ? failureTexts.backendGone : error;
  }
}

// Resolves with the reply's value; rejects with its error text (a string).
export async function replyValue<T>(name: string, reply: Reply): Promise<T> {
  if (reply.large) {
    try {
      return (await (reply.split ? joinSplitPieces(reply.text) : parseJsonInPieces(reply.text))) as T;
    } catch (error) {
      if (error === failureTexts.backendGone) throw error;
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

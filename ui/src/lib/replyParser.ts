// A command's JSON reply read and parsed in pieces, so that a reply of hundreds of megabytes
// never holds the page for more than a few milliseconds at a time: a top-level array is split
// into its elements as the bytes arrive and each element is parsed on its own, with a pause for
// the page between pieces. Any other value is parsed whole. Gives the same value as JSON.parse
// of the whole text, and fails where it would. Other long work over a reply (the results
// model's passes over its rows) runs in the same pieces through `runInPieces`.

// How long one piece of work may hold the page before it lets the page run.
export const pieceBudgetMs = 12;

export type Pause = () => Promise<void>;

// A macrotask pause without the clamping of nested timers.
export const pauseForPage: Pause = () =>
  new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });

// Work that yields now and then, run to its end at once.
export function runToEnd<T>(steps: Iterator<unknown, T>): T {
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

// Work that yields now and then, run with a pause for the page whenever a piece has taken the
// budget.
export async function runInPieces<T>(steps: Iterator<unknown, T>, pause: Pause = pauseForPage, now: () => number = () => performance.now()): Promise<T> {
  let started = now();
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
    if (now() - started >= pieceBudgetMs) {
      await pause();
      started = now();
    }
  }
}

const QUOTE = 34;
const BACKSLASH = 92;
const COMMA = 44;
const OPEN_ARRAY = 91;
const CLOSE_ARRAY = 93;
const OPEN_OBJECT = 123;
const CLOSE_OBJECT = 125;

function isSpace(code: number): boolean {
  return code === 32 || code === 9 || code === 10 || code === 13;
}

// Parses the text of `chunks` (in order) as JSON.
export async function parseJsonInPieces(
  chunks: AsyncIterable<string>,
  pause: Pause = pauseForPage,
  now: () => number = () => performance.now(),
): Promise<unknown> {
  const elements: unknown[] = [];
  const whole = await splitJsonInPieces(chunks, (text) => elements.push(JSON.parse(text)), pause, now);
  return whole === null ? elements : JSON.parse(whole);
}

// Reads the text of `chunks` (in order): when it is a JSON array, hands the text of each of its
// elements to `element` as the bytes arrive and gives null; otherwise gives the whole text. Fails
// on a malformed array as JSON.parse of the whole text would.
export async function splitJsonInPieces(
  chunks: AsyncIterable<string>,
  element: (text: string) => void,
  pause: Pause = pauseForPage,
  now: () => number = () => performance.now(),
): Promise<string | null> {
  let text = '';
  let at = 0; // next character to scan in `text`
  let mode: 'start' | 'array' | 'whole' = 'start';
  let count = 0;
  let elementStart = -1;
  let depth = 0; // inside the top-level array
  let inString = false;
  let escaped = false;
  let closed = false;
  let started = now();

  const take = async () => {
    if (now() - started < pieceBudgetMs) return;
    await pause();
    started = now();
  };

  const scan = async () => {
    for (; at < text.length; at++) {
      const code = text.charCodeAt(at);
      if (closed) {
        if (!isSpace(code)) throw new SyntaxError(`Unexpected text after the JSON array at ${at}`);
        continue;
      }
      if (inString) {
        if (escaped) escaped = false;
        else if (code === BACKSLASH) escaped = true;
        else if (code === QUOTE) inString = false;
        continue;
      }
      if (code === QUOTE) {
        inString = true;
        if (elementStart < 0) elementStart = at;
      } else if (code === OPEN_ARRAY || code === OPEN_OBJECT) {
        if (elementStart < 0) elementStart = at;
        depth++;
      } else if (code === CLOSE_ARRAY || code === CLOSE_OBJECT) {
        if (depth === 0) {
          if (code !== CLOSE_ARRAY) throw new SyntaxError(`Unexpected } at ${at}`);
          if (elementStart >= 0) (element(text.slice(elementStart, at)), count++);
          else if (count > 0) throw new SyntaxError(`Unexpected ] after a comma at ${at}`);
          elementStart = -1;
          closed = true;
          continue;
        }
        depth--;
      } else if (code === COMMA && depth === 0) {
        if (elementStart < 0) throw new SyntaxError(`Unexpected , at ${at}`);
        element(text.slice(elementStart, at));
        count++;
        elementStart = -1;
        if ((count & 255) === 0) {
          // Drop what was parsed, then give the page its turn.
          text = text.slice(at + 1);
          at = -1;
          await take();
        }
      } else if (elementStart < 0 && !isSpace(code)) {
        elementStart = at;
      }
    }
  };

  for await (const chunk of chunks) {
    if (mode === 'whole') {
      text += chunk;
      continue;
    }
    text = text.slice(elementStart >= 0 ? elementStart : at) + chunk;
    if (elementStart >= 0) {
      at -= elementStart;
      elementStart = 0;
    } else {
      at = 0;
    }
    if (mode === 'start') {
      const first = text.search(/\S/);
      if (first < 0) continue;
      if (text.charCodeAt(first) !== OPEN_ARRAY) {
        mode = 'whole';
        continue;
      }
      mode = 'array';
      at = first + 1;
    }
    await scan();
    await take();
  }
  if (mode === 'whole') return text;
  if (mode === 'start') return JSON.parse(text); // empty text: JSON.parse's own error
  if (!closed) throw new SyntaxError('Unexpected end of JSON input');
  return null;
}

// A reply split by the reply worker: pieces of "E" and a JSON array of consecutive elements of
// the reply's top-level array, or of "W" and a part of the whole text of any other reply.
export const elementsPiece = 'E';
export const wholePiece = 'W';

// The value of a split reply, parsed piece by piece with a pause for the page now and then.
export async function joinSplitPieces(pieces: AsyncIterable<string>, pause: Pause = pauseForPage, now: () => number = () => performance.now()): Promise<unknown> {
  const elements: unknown[] = [];
  let whole: string | null = null;
  let started = now();
  for await (const piece of pieces) {
    if (piece.startsWith(wholePiece)) {
      whole = (whole ?? '') + piece.slice(1);
      continue;
    }
    for (const value of JSON.parse(piece.slice(1)) as unknown[]) elements.push(value);
    if (now() - started >= pieceBudgetMs) {
      await pause();
      started = now();
    }
  }
  return whole === null ? elements : JSON.parse(whole);
}

// The bytes decoded at a time: a body can arrive as one chunk of hundreds of megabytes.
export const decodedPieceBytes = 1 << 20;

// The text of a response body as it arrives, in pieces of at most `pieceBytes` bytes.
export async function* bodyText(body: ReadableStream<Uint8Array>, pieceBytes = decodedPieceBytes): AsyncIterable<string> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    for (let at = 0; at < value.length; at += pieceBytes) yield decoder.decode(value.subarray(at, at + pieceBytes), { stream: true });
  }
  const rest = decoder.decode();
  if (rest) yield rest;
}

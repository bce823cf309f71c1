// Large replies read by a worker: the browser's own reading of a body of tens of megabytes holds
// the thread that reads it, so the worker fetches the reply and posts its decoded text in pieces,
// and the page only parses them. One worker serves every request of the page, matched by id.
//
// Page side, per worker:  NONE -> STARTING (the first request makes the worker)
//                         NONE -> GONE (no worker can be made)
//                         STARTING -> READY (the worker's first message)
//                         STARTING -> GONE (an error first: the queued requests go by the fallback)
//                         READY -> GONE (an error: the requests under way fail)
// Once GONE, every request goes by the fallback (the page's own fetch). A request is sent to the
// worker only once it is READY, so a request is never sent twice. Per request:
// head (ok, large) -> (piece | progress)* -> end, or failed at any point; the page cancels a
// reply it stops reading, and forgets a request once it ends, fails or is cancelled. Progress
// (bytes received of the reply's length) comes at each hundredth of the reply, or each megabyte
// of one without a length.

import { fetchReply, type Reply, type ReplyBytes } from './reply';
import { elementsPiece, pieceBudgetMs, splitJsonInPieces, wholePiece } from './replyParser';

export type CommandRequest = { kind: 'request'; id: number; name: string; body: string; pageKey: string };
export type RequestMessage = CommandRequest | { kind: 'cancel'; id: number };

export type ReplyMessage =
  | { kind: 'ready' }
  | { kind: 'head'; id: number; ok: boolean; large: boolean; split?: boolean }
  | { kind: 'piece'; id: number; text: string }
  | { kind: 'progress'; id: number; received: number; total: number | null }
  | { kind: 'end'; id: number }
  | { kind: 'failed'; id: number; error: string };

// The worker as the page sees it (a Worker, or a stand-in in tests).
export interface ReplyWorker {
  postMessage(message: RequestMessage): void;
  onmessage: ((event: { data: ReplyMessage }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  terminate(): void;
}

// The page as the worker sees it.
export interface ReplyPort {
  postMessage(message: ReplyMessage): void;
  onmessage: ((event: { data: RequestMessage }) => void) | null;
}

export type SendRequest = (name: string, body: string, pageKey: string, onBytes?: ReplyBytes) => Promise<Reply>;

// A command's reply arriving: its name, bytes received and the reply's length (when known).
export type ReplyProgress = (name: string, received: number, total: number | null) => void;

// `onBytes` called no more often than each hundredth of `total` (each megabyte without one), and
// at the last byte.
export function thinnedBytes(onBytes: ReplyBytes): ReplyBytes {
  let told = 0;
  return (received, total) => {
    const step = total ? total / 100 : 1 << 20;
    if (received - told < step && received !== total) return;
    told = received;
    onBytes(received, total);
  };
}

const errorText = (error: unknown) => (typeof error === 'string' ? error : String(error));

// The worker's side: each request fetched and its reply posted back.
export function serveReplies(port: ReplyPort, fetchFn: typeof fetch = fetch): void {
  const running = new Map<number, AbortController>();
  const serve = async (id: number, name: string, body: string, pageKey: string) => {
    const abort = new AbortController();
    running.set(id, abort);
    try {
      const progress = thinnedBytes((received, total) => port.postMessage({ kind: 'progress', id, received, total }));
      const reply = await fetchReply(name, body, pageKey, fetchFn, abort.signal, progress);
      port.postMessage({ kind: 'head', id, ok: reply.ok, large: reply.large, split: reply.large });
      if (!reply.large) {
        for await (const text of reply.text) {
          if (abort.signal.aborted) return;
          port.postMessage({ kind: 'piece', id, text });
        }
      } else {
        // A large reply is split here into whole elements, so the page only parses them. The
        // splitter's every pause (after each chunk and each 256 elements) sends what it found.
        let batch: string[] = [];
        const flush = async () => {
          if (abort.signal.aborted) throw abort.signal.reason;
          if (batch.length > 0) port.postMessage({ kind: 'piece', id, text: `${elementsPiece}[${batch.join(',')}]` });
          batch = [];
        };
        let clock = 0;
        const whole = await splitJsonInPieces(reply.text, (text) => batch.push(text), flush, () => (clock += pieceBudgetMs));
        await flush();
        if (whole !== null) port.postMessage({ kind: 'piece', id, text: wholePiece + whole });
      }
      port.postMessage({ kind: 'end', id });
    } catch (error) {
      if (!abort.signal.aborted) port.postMessage({ kind: 'failed', id, error: errorText(error) });
      // A reply that cannot be read is read no further.
      abort.abort();
    } finally {
      running.delete(id);
    }
  };
  port.onmessage = ({ data }) => {
    if (data.kind === 'cancel') running.get(data.id)?.abort();
    else void serve(data.id, data.name, data.body, data.pageKey);
  };
  port.postMessage({ kind: 'ready' });
}

interface Pending {
  name: string;
  head: { resolve: (reply: Reply) => void; reject: (error: string) => void } | null;
  pieces: string[];
  ended: boolean;
  error: string | null;
  wake: (() => void) | null;
}

// The page's side: requests sent to the worker, or by `fallback` when there is no worker.
export class ReplyChannel {
  private worker: ReplyWorker | null = null;
  private state: 'none' | 'starting' | 'ready' | 'gone';
  private readonly pending = new Map<number, Pending>();
  private queued: CommandRequest[] = [];
  private nextId = 1;

  constructor(
    private readonly makeWorker: (() => ReplyWorker) | null,
    private readonly fallback: SendRequest,
    private readonly progress: ReplyProgress = () => undefined,
  ) {
    this.state = makeWorker ? 'none' : 'gone';
  }

  request(name: string, body: string, pageKey: string): Promise<Reply> {
    if (this.state === 'none') this.start();
    if (this.state === 'gone') return this.send(name, body, pageKey);
    const id = this.nextId++;
    const message: CommandRequest = { kind: 'request', id, name, body, pageKey };
    return new Promise<Reply>((resolve, reject) => {
      this.pending.set(id, { name, head: { resolve, reject }, pieces: [], ended: false, error: null, wake: null });
      if (this.state === 'ready') this.worker!.postMessage(message);
      else this.queued.push(message);
    });
  }

  private send(name: string, body: string, pageKey: string): Promise<Reply> {
    return this.fallback(name, body, pageKey, thinnedBytes((received, total) => this.progress(name, received, total)));
  }

  private start(): void {
    try {
      this.worker = this.makeWorker!();
    } catch {
      this.state = 'gone';
      return;
    }
    this.state = 'starting';
    this.worker.onmessage = ({ data }) => this.receive(data);
    this.worker.onerror = (event) => this.fail(event);
  }

  private receive(message: ReplyMessage): void {
    if (message.kind === 'ready') {
      if (this.state !== 'starting') return;
      this.state = 'ready';
      for (const queued of this.queued.splice(0)) this.worker!.postMessage(queued);
      return;
    }
    const pending = this.pending.get(message.id);
    if (!pending) return;
    if (message.kind === 'progress') {
      this.progress(pending.name, message.received, message.total);
      return;
    }
    if (message.kind === 'head') {
      const head = pending.head!;
      pending.head = null;
      head.resolve({ ok: message.ok, large: message.large, split: message.split, text: this.piecesOf(message.id, pending) });
      return;
    }
    if (message.kind === 'failed') {
      if (pending.head) {
        this.pending.delete(message.id);
        pending.head.reject(message.error);
        return;
      }
      pending.error = message.error;
    } else if (message.kind === 'piece') {
      pending.pieces.push(message.text);
    } else {
      pending.ended = true;
    }
    pending.wake?.();
  }

  private async *piecesOf(id: number, pending: Pending): AsyncIterable<string> {
    let finished = false;
    try {
      for (;;) {
        if (pending.pieces.length > 0) {
          yield pending.pieces.shift()!;
          continue;
        }
        if (pending.error !== null) {
          finished = true;
          throw pending.error;
        }
        if (pending.ended) {
          finished = true;
          return;
        }
        await new Promise<void>((resolve) => (pending.wake = resolve));
        pending.wake = null;
      }
    } finally {
      this.pending.delete(id);
      // Read no further than the reader did.
      if (!finished && this.state === 'ready') this.worker!.postMessage({ kind: 'cancel', id });
    }
  }

  private fail(event: unknown): void {
    this.state = 'gone';
    this.worker?.terminate();
    this.worker = null;
    // Requests still queued were never sent: the page sends them itself.
    for (const queued of this.queued.splice(0)) {
      const head = this.pending.get(queued.id)!.head!;
      this.pending.delete(queued.id);
      this.send(queued.name, queued.body, queued.pageKey).then(head.resolve, head.reject);
    }
    const detail = event && typeof event === 'object' && 'message' in event ? String(event.message) : 'its reader stopped';
    const error = `This window stopped reading the reply (${detail}): try again.`;
    for (const [id, pending] of this.pending) {
      if (pending.head) {
        this.pending.delete(id);
        pending.head.reject(error);
      } else {
        pending.error = error;
        pending.wake?.();
      }
    }
  }
}

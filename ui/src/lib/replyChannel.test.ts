import { describe, expect, it } from 'vitest';

import { failureTexts } from './failures';
import { fetchReply, replyValue } from './reply';
import { ReplyChannel, serveReplies, type ReplyMessage, type ReplyWorker, type RequestMessage } from './replyChannel';

// What the back end answers: a status, the body in chunks, and whether its length is told; `cut`
// makes the body fail after its chunks, `hang` keeps it open after them.
interface Answer {
  status?: number;
  chunks: string[];
  sized?: boolean;
  cut?: boolean;
  hang?: boolean;
}

type Outcome = { value: unknown } | { error: unknown };

const settle = (promise: Promise<unknown>): Promise<Outcome> => promise.then((value) => ({ value }), (error) => ({ error }));

// A fetch answering every request with `answer` (or failing when it is an error), recording the
// requests and their abort signals.
function backEnd(answer: Answer | Error) {
  const requests: { url: string; init: RequestInit }[] = [];
  const fetchFn = (async (url: string, init: RequestInit) => {
    requests.push({ url, init });
    if (answer instanceof Error) throw answer;
    const bytes = answer.chunks.map((chunk) => new TextEncoder().encode(chunk));
    let next = 0;
    const body = new ReadableStream<Uint8Array>({
      pull(controller) {
        if (next < bytes.length) controller.enqueue(bytes[next++]);
        else if (answer.cut) controller.error(new TypeError('network error'));
        else if (!answer.hang) controller.close();
        else return new Promise(() => undefined);
      },
    });
    const length = bytes.reduce((sum, chunk) => sum + chunk.length, 0);
    return new Response(body, { status: answer.status ?? 200, headers: answer.sized ? { 'Content-Length': String(length) } : {} });
  }) as typeof fetch;
  return { fetchFn, requests };
}

// A worker in this thread: messages are copied and delivered later, as between threads.
function workerServing(fetchFn: typeof fetch) {
  const received: RequestMessage[] = [];
  let started = false;
  const worker: ReplyWorker & { crash(message: string): void; start(): void } = {
    onmessage: null,
    onerror: null,
    postMessage(message) {
      received.push(message);
      queueMicrotask(() => port.onmessage?.({ data: structuredClone(message) }));
    },
    terminate() {},
    crash(message) {
      worker.onerror?.({ message });
    },
    start() {
      if (!started) serveReplies(port, fetchFn);
      started = true;
    },
  };
  const port = {
    onmessage: null as ((event: { data: RequestMessage }) => void) | null,
    postMessage(message: ReplyMessage) {
      queueMicrotask(() => worker.onmessage?.({ data: structuredClone(message) }));
    },
  };
  return { worker, received };
}

const rows = JSON.stringify(Array.from({ length: 600 }, (_, id) => [{ id, filename: `Door ${id}, "slam" [x].wav`, algorithm: ['Keep'] }]));
const inChunks = (text: string, size: number) => Array.from({ length: Math.ceil(text.length / size) }, (_, i) => text.slice(i * size, (i + 1) * size));

describe('replies read by the worker', () => {
  it.each<[string, Answer | Error, Outcome]>([
    ['a large reply in chunks', { chunks: inChunks(rows, 1000) }, { value: JSON.parse(rows) }],
    ['a small reply', { chunks: ['{"records": 3}'], sized: true }, { value: { records: 3 } }],
    ['a reply that is not JSON', { chunks: ['plain'], sized: true }, { value: 'plain' }],
    ['an error text', { status: 400, chunks: ['"Aborted"'] }, { error: 'Aborted' }],
    ['an error that is not a text', { status: 500, chunks: ['{"code": 7}'] }, { error: '{"code":7}' }],
    ['no reply', new TypeError('Failed to fetch'), { error: failureTexts.backendGone }],
    ['a refusal of a page from an earlier start', { status: 403, chunks: ['forbidden'], sized: true }, { error: failureTexts.earlierStart }],
    ['a large reply cut off', { chunks: inChunks(rows, 4000).slice(0, 3), cut: true }, { error: failureTexts.backendGone }],
    ['a small reply cut off', { chunks: ['{"records": 3'], sized: true, cut: true }, { error: failureTexts.backendGone }],
    ['a large reply that is not JSON', { chunks: ['[1,, 2]'] }, { error: 'The reply of search could not be read: SyntaxError: Unexpected , at 3' }],
  ])('give what the page reading %s itself gives', async (_name, answer, expected) => {
    const direct = backEnd(answer);
    const byPage = await settle(fetchReply('search', '{"a":1}', 'key', direct.fetchFn).then((reply) => replyValue('search', reply)));
    const served = backEnd(answer);
    const { worker } = workerServing(served.fetchFn);
    const channel = new ReplyChannel(() => (worker.start(), worker), () => Promise.reject('the fallback was used'));
    const byWorker = await settle(channel.request('search', '{"a":1}', 'key').then((reply) => replyValue('search', reply)));
    expect(byPage).toEqual(expected);
    expect(byWorker).toEqual(expected);
    expect(served.requests.map(({ url, init }) => [url, init.method, init.body, init.credentials, (init.headers as Record<string, string>)['X-Velmara-Page-Key']])).toEqual([
      ['/invoke/search', 'POST', '{"a":1}', 'same-origin', 'key'],
    ]);
  });

  it('matches concurrent replies to their requests', async () => {
    const answers: Record<string, string> = { '/invoke/search': rows, '/invoke/find_metadata': '[' + '"m",'.repeat(5000) + '"end"]' };
    const fetchFn = ((url: string, init: RequestInit) => backEnd({ chunks: inChunks(answers[url], 700) }).fetchFn(url, init)) as typeof fetch;
    const { worker } = workerServing(fetchFn);
    const channel = new ReplyChannel(() => (worker.start(), worker), () => Promise.reject('the fallback was used'));
    const read = (name: string) => channel.request(name, '{}', 'key').then((reply) => replyValue(name, reply));
    const [search, metadata] = await Promise.all([read('search'), read('find_metadata')]);
    expect(search).toEqual(JSON.parse(rows));
    expect(metadata).toEqual(JSON.parse(answers['/invoke/find_metadata']));
  });

  it.each([
    ['one the worker cannot split', '[1,, 2', 'SyntaxError: Unexpected , at 3', ['request']],
    ['one whose element the page cannot parse', '[{"a": }, 2', 'SyntaxError:', ['request', 'cancel']],
  ])('stops the reading of a reply that cannot be read: %s', async (_name, text, error, messages) => {
    const served = backEnd({ chunks: [text], hang: true });
    const { worker, received } = workerServing(served.fetchFn);
    const channel = new ReplyChannel(() => (worker.start(), worker), () => Promise.reject('the fallback was used'));
    const outcome = (await settle(channel.request('search', '{}', 'key').then((reply) => replyValue('search', reply)))) as { error: string };
    expect(outcome.error).toMatch(`The reply of search could not be read: ${error}`);
    const signal = served.requests[0].init.signal!;
    if (!signal.aborted) await new Promise((resolve) => signal.addEventListener('abort', resolve));
    expect(received.map((message) => message.kind)).toEqual(messages);
  });
});

describe('without a working worker', () => {
  it.each([
    ['a worker that cannot be made', () => (): ReplyWorker => { throw new Error('no workers here'); }],
    ['a worker that fails to start', (worker: ReturnType<typeof workerServing>['worker']) => () => (queueMicrotask(() => worker.crash('404')), worker)],
  ])('the page sends the request itself, once, with %s', async (_name, factory) => {
    const served = backEnd({ chunks: ['"by worker"'] });
    const { worker, received } = workerServing(served.fetchFn);
    const page = backEnd({ chunks: [rows] });
    const channel = new ReplyChannel(factory(worker), (name, body, key) => fetchReply(name, body, key, page.fetchFn));
    const replies = await Promise.all(['search', 'rerank_results'].map((name) => channel.request(name, '{}', 'key').then((reply) => replyValue(name, reply))));
    expect(replies).toEqual([JSON.parse(rows), JSON.parse(rows)]);
    expect(page.requests.map((request) => request.url)).toEqual(['/invoke/search', '/invoke/rerank_results']);
    expect(received).toEqual([]);
    await channel.request('find_metadata', '{}', 'key');
    expect(page.requests).toHaveLength(3);
  });

  it('fails the replies under way when the worker stops, and sends later requests itself', async () => {
    const served = backEnd({ chunks: ['[1,'], hang: true });
    const { worker } = workerServing(served.fetchFn);
    const page = backEnd({ chunks: ['[2]'] });
    const channel = new ReplyChannel(() => (worker.start(), worker), (name, body, key) => fetchReply(name, body, key, page.fetchFn));
    const reply = await channel.request('search', '{}', 'key');
    const value = settle(replyValue('search', reply));
    worker.crash('out of memory');
    expect(await value).toEqual({ error: 'The reply of search could not be read: This window stopped reading the reply (out of memory): try again.' });
    expect(await replyValue('search', await channel.request('search', '{}', 'key'))).toEqual([2]);
    expect(served.requests).toHaveLength(1);
    expect(page.requests).toHaveLength(1);
  });
});

import { describe, expect, it } from 'vitest';

import { bodyText, parseJsonInPieces } from './replyParser';

async function* pieces(text: string, size: number): AsyncIterable<string> {
  for (let i = 0; i < text.length; i += size) yield text.slice(i, i + size);
  if (text.length === 0) yield '';
}

const groups = JSON.stringify(
  Array.from({ length: 300 }, (_, g) => [
    { id: g, filename: `Door ${g} "quoted" \\ back, [x] {y}.wav`, algorithm: ['Keep'], duration: '0:01.000' },
    { id: g + 0.5, filename: 'Ünïcode ✓', path: null, tags: [], nested: { a: [1, [2, { b: '],' }]] } },
  ]),
);

describe('parsing a reply in pieces', () => {
  it.each([
    ['groups of rows', groups],
    ['an empty array', '  [ ]  '],
    ['an array of texts and numbers', '["a,b", "c\\"]", 1.5e3, -2, true, null, {"k": [1, 2]}]'],
    ['an object', '{"groups": [[1], [2]], "n": 3}'],
    ['a text', '"Aborted"'],
    ['a number', '42'],
  ])('gives what JSON.parse gives for %s, in chunks of any size', async (_name, text) => {
    for (const size of [1, 7, 64, 100000]) expect(await parseJsonInPieces(pieces(text, size), async () => undefined)).toEqual(JSON.parse(text));
  });

  it.each([['[1, 2'], ['[1,, 2]'], ['[1, 2,]'], ['[{"a": }]'], ['[1] x'], ['']])('fails on %j as JSON.parse does', async (text) => {
    expect(() => JSON.parse(text)).toThrow();
    await expect(parseJsonInPieces(pieces(text, 3), async () => undefined)).rejects.toThrow(SyntaxError);
  });

  it('lets the page run between pieces of a large array', async () => {
    let clock = 0;
    let pauses = 0;
    const parsed = await parseJsonInPieces(
      pieces(groups, 4096),
      async () => void pauses++,
      () => (clock += 20),
    );
    expect((parsed as unknown[]).length).toBe(300);
    expect(pauses).toBeGreaterThan(10);
  });
});

describe('reading a body', () => {
  it('decodes one large chunk in pieces, characters split between pieces included', async () => {
    const text = 'Ünïcode ✓ 🔊 '.repeat(50);
    const bytes = new TextEncoder().encode(text);
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(bytes.slice(0, 3));
        controller.enqueue(bytes.slice(3));
        controller.close();
      },
    });
    const out: string[] = [];
    for await (const piece of bodyText(body, 16)) out.push(piece);
    expect(out.join('')).toBe(text);
    expect(out.length).toBeGreaterThanOrEqual(Math.floor(bytes.length / 16));
  });
});

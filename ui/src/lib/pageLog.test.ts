import { describe, expect, it } from 'vitest';

import { formatLogArgument, formatLogLine, installPageLogging } from './pageLog';

function fakeConsole() {
  const shown: unknown[][] = [];
  const record =
    (name: string) =>
    (...args: unknown[]) =>
      shown.push([name, ...args]);
  const target = { log: record('log'), debug: record('debug'), info: record('info'), warn: record('warn'), error: record('error') };
  return { target: target as unknown as Console, shown };
}

function fakeEvents() {
  const listeners = new Map<string, (event: unknown) => void>();
  return {
    listeners,
    addEventListener: (type: string, listener: (event: unknown) => void) => listeners.set(type, listener),
  };
}

describe('page logging', () => {
  it('words every kind of argument', () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    const error = new Error('boom');
    error.stack = undefined;
    expect(formatLogArgument('text')).toBe('text');
    expect(formatLogArgument({ a: 1 })).toBe('{"a":1}');
    expect(formatLogArgument(error)).toBe('Error: boom');
    expect(formatLogArgument(undefined)).toBe('undefined');
    expect(formatLogArgument(cyclic)).toBe('[object Object]');
    expect(formatLogLine('/main', ['Opened', 3, null])).toBe('[/main] Opened 3 null');
  });

  it('shows each line in the console and sends it once at its level, however often installed', () => {
    const { target, shown } = fakeConsole();
    const sent: [string, string][] = [];
    installPageLogging(target, (level, message) => void sent.push([level, message]), () => '/main');
    installPageLogging(target, (level, message) => void sent.push([level, message]), () => '/main');
    target.log('a');
    target.info('b', { n: 1 });
    target.warn('c');
    target.error('d');
    expect(shown).toEqual([['log', 'a'], ['info', 'b', { n: 1 }], ['warn', 'c'], ['error', 'd']]);
    expect(sent).toEqual([
      ['debug', '[/main] a'],
      ['info', '[/main] b {"n":1}'],
      ['warn', '[/main] c'],
      ['error', '[/main] d'],
    ]);
  });

  it('never sends what its own sending writes to the console, nor fails the caller', async () => {
    const { target, shown } = fakeConsole();
    const sent: string[] = [];
    installPageLogging(
      target,
      (_, message) => {
        sent.push(message);
        target.error('could not send', message);
        if (message.includes('throw')) throw new Error('down');
        return Promise.reject(new Error('gone'));
      },
      () => '/prefs',
    );
    expect(() => target.info('throw')).not.toThrow();
    target.info('reject');
    await Promise.resolve();
    expect(sent).toEqual(['[/prefs] throw', '[/prefs] reject']);
    expect(shown.filter(([name]) => name === 'error')).toHaveLength(2);
  });

  it('sends uncaught errors and unhandled rejections at Error level', () => {
    const { target } = fakeConsole();
    const events = fakeEvents();
    const sent: [string, string][] = [];
    installPageLogging(target, (level, message) => void sent.push([level, message]), () => '/main', events);
    events.listeners.get('error')!({ message: 'x is undefined', filename: 'app.js', lineno: 12 });
    events.listeners.get('unhandledrejection')!({ reason: 'no reply' });
    expect(sent).toEqual([
      ['error', '[/main] Uncaught: x is undefined at app.js:12'],
      ['error', '[/main] Unhandled rejection: no reply'],
    ]);
  });
});

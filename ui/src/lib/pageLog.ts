// Page logging: the console's functions also send their text to the application's log as
// "[{window path}] {text}"; uncaught errors and unhandled rejections are logged at Error level.
// A log call that itself writes to the console is not forwarded again.
import type { LogLevel } from './shell';

type Send = (level: LogLevel, message: string) => Promise<void> | void;

export function formatLogArgument(value: unknown): string {
  if (value instanceof Error) return value.stack ?? `${value.name}: ${value.message}`;
  if (typeof value === 'string') return value;
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // fall through to the plain text form
  }
  return String(value);
}

export function formatLogLine(windowPath: string, args: unknown[]): string {
  return `[${windowPath}] ${args.map(formatLogArgument).join(' ')}`;
}

const levels: [keyof Console & ('log' | 'debug' | 'info' | 'warn' | 'error'), LogLevel][] = [
  ['log', 'debug'],
  ['debug', 'debug'],
  ['info', 'info'],
  ['warn', 'warn'],
  ['error', 'error'],
];

const installed = new WeakSet<object>();

export function installPageLogging(
  target: Console,
  send: Send,
  windowPath: () => string,
  events?: { addEventListener: (type: string, listener: (event: any) => void) => void },
): void {
  if (installed.has(target)) return;
  installed.add(target);
  let forwarding = false;
  const forward = (level: LogLevel, text: string) => {
    if (forwarding) return;
    forwarding = true;
    try {
      const sent = send(level, text);
      if (sent && typeof (sent as Promise<void>).catch === 'function') (sent as Promise<void>).catch(() => undefined);
    } catch {
      // a message that cannot be sent is dropped
    } finally {
      forwarding = false;
    }
  };
  for (const [name, level] of levels) {
    const previous = target[name].bind(target);
    target[name] = (...args: unknown[]) => {
      previous(...args);
      forward(level, formatLogLine(windowPath(), args));
    };
  }
  events?.addEventListener('error', (event: ErrorEvent) => {
    forward('error', `[${windowPath()}] Uncaught: ${event.message} at ${event.filename}:${event.lineno}`);
  });
  events?.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    forward('error', `[${windowPath()}] Unhandled rejection: ${formatLogArgument(event.reason)}`);
  });
}

// Observable values for the page's settings, without a framework: the same subscribe/set
// contract as Svelte stores, so components can use `$store`. The storage wrappers keep a value
// in local or session storage as JSON. Derived values recompute once per change of their
// sources, or once at the end of a batch of changes.

export type Subscriber<T> = (value: T) => void;

export interface Writable<T> {
  subscribe(run: Subscriber<T>): () => void;
  set(value: T): void;
  update(change: (value: T) => T): void;
  get(): T;
}

export function writable<T>(initial: T, onSet?: (value: T) => void): Writable<T> & { setQuietly(value: T): void } {
  let value = initial;
  const subscribers = new Set<Subscriber<T>>();
  const publish = () => {
    for (const subscriber of [...subscribers]) subscriber(value);
  };
  return {
    subscribe(run) {
      subscribers.add(run);
      run(value);
      return () => subscribers.delete(run);
    },
    set(next) {
      value = next;
      onSet?.(next);
      publish();
    },
    setQuietly(next) {
      value = next;
      publish();
    },
    update(change) {
      this.set(change(value));
    },
    get() {
      return value;
    },
  };
}

export interface Readable<T> {
  subscribe(run: Subscriber<T>): () => void;
  get(): T;
}

let batchDepth = 0;
const pendingDerived = new Map<number, () => void>();

// Runs `change` with derived values held back; each derived value whose sources changed then
// recomputes once, upstream values before the values that depend on them.
export function batch<T>(change: () => T): T {
  batchDepth++;
  try {
    return change();
  } finally {
    if (batchDepth === 1) {
      while (pendingDerived.size > 0) {
        const first = Math.min(...pendingDerived.keys());
        const recompute = pendingDerived.get(first)!;
        pendingDerived.delete(first);
        recompute();
      }
    }
    batchDepth--;
  }
}

let derivedCount = 0;

// A value computed from other stores, kept up to date eagerly.
export function derived<T>(sources: Readable<unknown>[], compute: () => T): Readable<T> {
  const order = derivedCount++;
  const store = writable<T>(undefined as T);
  let ready = false;
  const recompute = () => store.set(compute());
  for (const source of sources)
    source.subscribe(() => {
      if (!ready) return;
      if (batchDepth > 0) pendingDerived.set(order, recompute);
      else recompute();
    });
  ready = true;
  recompute();
  return { subscribe: store.subscribe, get: store.get };
}

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface StorageEventSource {
  addEventListener(type: 'storage', listener: (event: { key: string | null; newValue: string | null }) => void): void;
}

export type Logger = (message: string, error?: unknown) => void;

const consoleLogger: Logger = (message, error) => console.error(message, error);

function readStored<T>(storage: KeyValueStorage, key: string, fallback: T, log: Logger): T {
  let text: string | null = null;
  try {
    text = storage.getItem(key);
  } catch (error) {
    log(`Error reading ${key}:`, error);
  }
  if (text === null || text === '') return fallback;
  try {
    return JSON.parse(text) as T;
  } catch (error) {
    log(`Error parsing ${key}:`, error);
    return fallback;
  }
}

function writeStored(storage: KeyValueStorage, key: string, value: unknown, log: Logger): void {
  try {
    storage.setItem(key, JSON.stringify(value));
  } catch (error) {
    if (error instanceof Error && error.name === 'QuotaExceededError') log(`${key} will not be persisted: storage is full`, error);
    else log(`Error writing ${key}:`, error);
  }
}

// A value kept in local storage under `key`. Creating it writes the first value back; another
// window's change of the key (the storage event) becomes this window's value.
export function persistentStore<T>(
  key: string,
  fallback: T,
  storage: KeyValueStorage,
  events?: StorageEventSource,
  log: Logger = consoleLogger,
): Writable<T> {
  const store = writable<T>(readStored(storage, key, fallback, log), (value) => writeStored(storage, key, value, log));
  writeStored(storage, key, store.get(), log);
  events?.addEventListener('storage', (event) => {
    if (event.key !== key || !event.newValue) return;
    try {
      store.setQuietly(JSON.parse(event.newValue) as T);
    } catch (error) {
      log(`Error parsing ${key} from another window:`, error);
    }
  });
  return store;
}

// The same over session storage, without the cross-window refresh.
export function sessionStore<T>(key: string, fallback: T, storage: KeyValueStorage, log: Logger = consoleLogger): Writable<T> {
  const store = writable<T>(readStored(storage, key, fallback, log), (value) => writeStored(storage, key, value, log));
  writeStored(storage, key, store.get(), log);
  return store;
}

// Strict readers of the assistant's arguments for the requests that change state. The back end
// passes the arguments on unchecked, so a value of the wrong kind is refused here with the
// argument error before anything is changed; an absent key (or null) changes nothing.
import type { Payload } from './assistantResults';

export const expected = {
  boolean: 'true or false',
  number: 'a number',
  text: 'a text',
  texts: 'a list of texts',
  recids: 'a list of record ids',
  textsByKey: 'an object of texts',
  choice: (values: readonly string[]) => `one of ${values.map((value) => `"${value}"`).join(', ')}`,
};

const shown = (value: unknown): string => JSON.stringify(value) ?? String(value);

// "common_suffixes: use true or false, not "yes"".
export function argumentError(key: string, wanted: string, value: unknown): Error {
  return new Error(`${key}: use ${wanted}, not ${shown(value)}`);
}

// "Give checked: true or false".
export function missingArgument(key: string, wanted: string): Error {
  return new Error(`Give ${key}: ${wanted}`);
}

function given(payload: Payload, key: string): unknown {
  return Object.hasOwn(payload, key) ? payload[key] : undefined;
}

function read<T>(payload: Payload, key: string, wanted: string, accepts: (value: unknown) => value is T): T | undefined {
  const value = given(payload, key);
  if (value === undefined || value === null) return undefined;
  if (!accepts(value)) throw argumentError(key, wanted, value);
  return value;
}

const isBoolean = (value: unknown): value is boolean => typeof value === 'boolean';
const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const isText = (value: unknown): value is string => typeof value === 'string';
const isTexts = (value: unknown): value is string[] => Array.isArray(value) && value.every(isText);
const isRecids = (value: unknown): value is number[] =>
  Array.isArray(value) && value.every((id) => typeof id === 'number' && Number.isSafeInteger(id) && id >= 0);
const isTextsByKey = (value: unknown): value is Record<string, string> =>
  typeof value === 'object' && value !== null && !Array.isArray(value) && Object.values(value).every(isText);

export const booleanArgument = (payload: Payload, key: string) => read(payload, key, expected.boolean, isBoolean);
export const numberArgument = (payload: Payload, key: string) => read(payload, key, expected.number, isNumber);
export const textArgument = (payload: Payload, key: string) => read(payload, key, expected.text, isText);
export const textsArgument = (payload: Payload, key: string) => read(payload, key, expected.texts, isTexts);
export const recidsArgument = (payload: Payload, key: string) => read(payload, key, expected.recids, isRecids);
export const textsByKeyArgument = (payload: Payload, key: string) => read(payload, key, expected.textsByKey, isTextsByKey);

export function choiceArgument<T extends string>(payload: Payload, key: string, values: readonly T[]): T | undefined {
  return read(payload, key, expected.choice(values), (value): value is T => typeof value === 'string' && (values as readonly string[]).includes(value));
}

// A key the request cannot do without.
export function required<T>(value: T | undefined, key: string, wanted: string): T {
  if (value === undefined) throw missingArgument(key, wanted);
  return value;
}

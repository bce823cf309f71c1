// The members of a ReadonlySet that follow from `size`, `has` and `keys`, for the selections that
// are not a Set (the id set over a typed array, the edited selection).
export abstract class ReadonlySetOfKeys<T> implements ReadonlySet<T> {
  abstract readonly size: number;
  abstract has(value: T): boolean;
  abstract keys(): SetIterator<T>;

  values(): SetIterator<T> {
    return this.keys();
  }

  [Symbol.iterator](): SetIterator<T> {
    return this.keys();
  }

  *entries(): SetIterator<[T, T]> {
    for (const value of this.keys()) yield [value, value];
  }

  forEach(visit: (value: T, key: T, set: ReadonlySet<T>) => void): void {
    for (const value of this.keys()) visit(value, value, this);
  }
}

// Tables and sets keyed by row id for results of a million rows: record ids are small integers,
// so a typed array indexed by the id holds each entry without an object or a hash; any other id
// (negative, fractional or past `denseIdLimit`) goes to a Map beside it.
import { ReadonlySetOfKeys } from './readonlySet';

// Ids below this are held in the typed array (4 bytes each, grown as ids arrive).
export const denseIdLimit = 1 << 24;

const isDense = (id: number) => id >= 0 && id < denseIdLimit && Number.isInteger(id);

// A whole number per id; 0 stands for no entry.
export class IdTable {
  private dense: Int32Array;
  private sparse: Map<number, number> | null = null;
  private count = 0;

  // `largestId`: the largest id expected, so that the array is made once.
  constructor(largestId = 0) {
    this.dense = new Int32Array(isDense(largestId) ? largestId + 1 : 0);
  }

  get size(): number {
    return this.count;
  }

  get(id: number): number {
    if (id < this.dense.length && id >= 0 && Number.isInteger(id)) return this.dense[id];
    return this.sparse?.get(id) ?? 0;
  }

  // Sets the id's number; 0 removes the entry.
  set(id: number, value: number): void {
    if (isDense(id)) {
      if (id >= this.dense.length) {
        if (value === 0) return;
        const grown = new Int32Array(Math.min(denseIdLimit, Math.max(id + 1, 2 * this.dense.length)));
        grown.set(this.dense);
        this.dense = grown;
      }
      const before = this.dense[id];
      this.dense[id] = value;
      this.count += (value !== 0 ? 1 : 0) - (before !== 0 ? 1 : 0);
      return;
    }
    this.sparse ??= new Map();
    const had = this.sparse.has(id);
    if (value === 0) this.sparse.delete(id);
    else this.sparse.set(id, value);
    this.count += (value !== 0 ? 1 : 0) - (had ? 1 : 0);
  }

  clear(): void {
    if (this.count === 0) return;
    this.dense = new Int32Array(this.dense.length);
    this.sparse = null;
    this.count = 0;
  }

  // Each id with its number: the array's ids in ascending order, then the others.
  *entries(): IterableIterator<[number, number]> {
    const dense = this.dense;
    for (let id = 0; id < dense.length; id++) if (dense[id] !== 0) yield [id, dense[id]];
    if (this.sparse) yield* this.sparse.entries();
  }
}

// The selection as the table, the menus and the actions read it: a Set of ids or an IdSet.
export type IdSelection = ReadonlySet<number>;

// A set of ids on an IdTable; iterates in ascending id order (then ids outside the array).
export class IdSet extends ReadonlySetOfKeys<number> {
  private readonly table: IdTable;

  constructor(largestId = 0) {
    super();
    this.table = new IdTable(largestId);
  }

  // The ids of the rows that pass the test.
  static ofRows<Row extends { id: number }>(rows: readonly Row[], test: (row: Row) => boolean): IdSet {
    let largest = 0;
    for (let i = 0; i < rows.length; i++) if (rows[i].id > largest && rows[i].id < denseIdLimit) largest = rows[i].id;
    const set = new IdSet(largest);
    for (let i = 0; i < rows.length; i++) if (test(rows[i])) set.add(rows[i].id);
    return set;
  }

  get size(): number {
    return this.table.size;
  }

  has(id: number): boolean {
    return this.table.get(id) !== 0;
  }

  add(id: number): this {
    this.table.set(id, 1);
    return this;
  }

  delete(id: number): boolean {
    const had = this.has(id);
    this.table.set(id, 0);
    return had;
  }

  *keys(): SetIterator<number> {
    for (const [id] of this.table.entries()) yield id;
  }
}

// The checked-row rule: a row is checked (processing removes or changes it) unless it carries
// the opt-out code of its first job: NoConvert for DualMono, NoTrim for TrimSilence,
// NoDownsample for Downsample, else Keep.
import type { ResultRow } from './types';

export function optOutCode(codes: readonly string[]): string {
  if (codes.includes('DualMono')) return 'NoConvert';
  if (codes.includes('TrimSilence')) return 'NoTrim';
  if (codes.includes('Downsample')) return 'NoDownsample';
  return 'Keep';
}

export function codesChecked(codes: readonly string[]): boolean {
  return !codes.includes(optOutCode(codes));
}

export function isChecked(row: Pick<ResultRow, 'algorithm'>): boolean {
  return codesChecked(row.algorithm);
}

// The row with its opt-out code removed (checked) or appended (unchecked); unchanged when it is
// already in the wanted state.
export function setChecked<T extends Pick<ResultRow, 'algorithm'>>(row: T, checked: boolean): T {
  const algorithm = checkedCodes(row.algorithm, checked);
  return algorithm === row.algorithm ? row : { ...row, algorithm };
}

// The codes with the opt-out code removed (checked) or appended (unchecked); the same array when
// they are already in the wanted state.
export function checkedCodes(codes: string[], checked: boolean): string[] {
  const code = optOutCode(codes);
  if (!codes.includes(code) === checked) return codes;
  return checked ? codes.filter((c) => c !== code) : [...codes, code];
}

// One distinct code list: whether it is checked, and its shared form in the other state.
export class CodeList {
  readonly next = new Map<string, CodeList>();
  private other: string[] | null = null;
  private listCodes: string[] | null = null;
  checked = false;

  // The first array seen with these codes.
  get codes(): string[] {
    return this.listCodes!;
  }

  seen(codes: string[]): this {
    if (!this.listCodes) {
      this.listCodes = codes;
      this.checked = codesChecked(codes);
    }
    return this;
  }

  // The codes with the opt-out code removed (when unchecked) or appended (when checked).
  flipped(): string[] {
    return (this.other ??= checkedCodes(this.listCodes!, !this.checked));
  }
}

// One CodeList per distinct code list: checking a million rows makes a handful of arrays, not
// one per row, and their scan and counts change once per list (rows never edit their code lists
// in place).
export class SharedCodeLists {
  private readonly root = new CodeList();
  private lastCodes: string[] | null = null;
  private lastList: CodeList | null = null;

  of(codes: string[]): CodeList {
    if (codes === this.lastCodes) return this.lastList!;
    let list = this.root;
    for (let i = 0; i < codes.length; i++) {
      let child = list.next.get(codes[i]);
      if (!child) list.next.set(codes[i], (child = new CodeList()));
      list = child;
    }
    this.lastCodes = codes;
    return (this.lastList = list.seen(codes));
  }
}

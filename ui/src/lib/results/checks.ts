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

interface CodeListNode {
  next: Map<string, CodeListNode>;
  checked?: string[];
  unchecked?: string[];
}

// checkedCodes with one shared array per distinct code list and state: checking a million rows
// makes a handful of arrays, not one per row (rows never edit their code lists in place).
export function sharedCheckedCodes(): (codes: string[], checked: boolean) => string[] {
  const root: CodeListNode = { next: new Map() };
  return (codes, checked) => {
    if (codesChecked(codes) === checked) return codes;
    let node = root;
    for (let i = 0; i < codes.length; i++) {
      let child = node.next.get(codes[i]);
      if (!child) node.next.set(codes[i], (child = { next: new Map() }));
      node = child;
    }
    if (checked) return (node.checked ??= checkedCodes(codes, true));
    return (node.unchecked ??= checkedCodes(codes, false));
  };
}

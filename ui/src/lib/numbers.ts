// Counts as every screen writes them: the locale's thousands separators and plural wording.

// The locale's number format, or en-US's where the locale groups no digits (C and POSIX, as a
// window started under LANG=C.UTF-8 gets): counts always carry thousands separators.
export function groupingNumberFormat(locale?: string): Intl.NumberFormat {
  const local = new Intl.NumberFormat(locale);
  return /\d\D\d/.test(local.format(1234567)) ? local : new Intl.NumberFormat('en-US');
}

const numberFormat = groupingNumberFormat();

export function formatCount(count: number): string {
  return numberFormat.format(count);
}

// "1 file" / "3 files" (the count with separators).
export function countOf(count: number, singular: string, plural = `${singular}s`): string {
  return `${formatCount(count)} ${count === 1 ? singular : plural}`;
}

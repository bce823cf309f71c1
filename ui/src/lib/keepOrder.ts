// The Keep Order as the page edits it: the operators and their labels, the columns a folder
// search reads, the rule setters over the preferences store, the drag-and-drop index rule, the
// interleaved rule's placement and its one-time offer at start-up.
import { defaultPreservationOrder, type PreferencesApi, type PreservationRule } from './preferences';

export interface Operator {
  id: string;
  label: string;
  takesVariable: boolean;
  channelsOnly: boolean;
}

export const operators: Operator[] = [
  { id: 'Is', label: 'is', takesVariable: true, channelsOnly: false },
  { id: 'IsNot', label: 'is NOT', takesVariable: true, channelsOnly: false },
  { id: 'Largest', label: 'is largest', takesVariable: false, channelsOnly: false },
  { id: 'Smallest', label: 'is smallest', takesVariable: false, channelsOnly: false },
  { id: 'IsEmpty', label: 'is empty', takesVariable: false, channelsOnly: false },
  { id: 'IsNotEmpty', label: 'is NOT empty', takesVariable: false, channelsOnly: false },
  { id: 'Contains', label: 'contains', takesVariable: true, channelsOnly: false },
  { id: 'DoesNotContain', label: 'does NOT contain', takesVariable: true, channelsOnly: false },
  { id: 'Interleaved', label: 'are interleaved', takesVariable: false, channelsOnly: true },
  { id: 'SplitMono', label: 'are split mono', takesVariable: false, channelsOnly: true },
];

export const folderSearchColumns = [
  'BWDate', 'BitDepth', 'Channels', 'Description', 'Duration', 'FilePath', 'Filename', 'Pathname', 'SampleRate',
];

export const interleavedRule: PreservationRule = { column: 'Channels', operator: 'Interleaved', variable: '' };

export const skippedInFolderSearchTip =
  'Not available in folder searches, which only read Pathname, Filename, FilePath, Duration, Channels, SampleRate, BitDepth, Description and BWDate. Skipped there; the next rule decides. It still applies to database searches.';

export const offeredSplitFilesFlag = 'offered_split_files_rule';

export function takesVariable(operator: string): boolean {
  return operators.some((op) => op.id === operator && op.takesVariable);
}

// The operators offered for a column: the general eight, plus the two channel layouts on Channels.
export function operatorsFor(column: string): Operator[] {
  return operators.filter((op) => !op.channelsOnly || column === 'Channels');
}

// The columns the rule bar offers, and the column it keeps when the list changes under it.
export function barColumns(columns: string[], folderSource: boolean): string[] {
  return folderSource ? folderSearchColumns : columns;
}

export function barColumnFor(column: string, folderSource: boolean): string {
  return folderSource && !folderSearchColumns.includes(column) ? 'Pathname' : column;
}

// The operator after the column changed: the channel layouts only stay on Channels.
export function barOperatorFor(column: string, operator: string): string {
  const channelsOnly = operators.some((op) => op.id === operator && op.channelsOnly);
  return channelsOnly && column !== 'Channels' ? 'Is' : operator;
}

// "3. Pathname contains `LIBRARY`"
export function ruleText(rule: PreservationRule, index: number): string {
  const label = operators.find((op) => op.id === rule.operator)?.label ?? rule.operator;
  const head = `${index + 1}. ${rule.column} ${label}`;
  return takesVariable(rule.operator) ? `${head} \`${rule.variable}\`` : head;
}

export function sameRule(a: PreservationRule, b: PreservationRule): boolean {
  return a.column === b.column && a.operator === b.operator && a.variable === b.variable;
}

// Dropping rule i on target t (t may be the list's length: the end area). Taking the rule out
// first shifts every later position up by one, so a target below the source lands at t - 1.
export function moveRule<T>(list: T[], from: number, target: number): T[] {
  if (from < 0 || from >= list.length || target < 0 || target > list.length) return list;
  const next = [...list];
  const [moved] = next.splice(from, 1);
  next.splice(target > from ? target - 1 : target, 0, moved);
  return next;
}

// The interleaved rule right after Channels is largest, else before the first ScannedDate rule,
// else at the end.
export function insertInterleavedRule(rules: PreservationRule[]): PreservationRule[] {
  const next = [...rules];
  const largest = next.findIndex((r) => r.column === 'Channels' && r.operator === 'Largest');
  if (largest >= 0) next.splice(largest + 1, 0, { ...interleavedRule });
  else {
    const scanned = next.findIndex((r) => r.column === 'ScannedDate');
    next.splice(scanned >= 0 ? scanned : next.length, 0, { ...interleavedRule });
  }
  return next;
}

// Rules on the retired column SplitFiles become the Channels layout rules.
export function migrateSplitFilesRules(rules: PreservationRule[]): PreservationRule[] | null {
  if (!rules.some((r) => r.column === 'SplitFiles')) return null;
  return rules.map((r) =>
    r.column !== 'SplitFiles'
      ? r
      : { column: 'Channels', operator: r.variable === 'Yes' ? 'SplitMono' : 'Interleaved', variable: '' },
  );
}

export const interleavedOfferText =
  'Velmara now reads split files (Name.L.wav + Name.R.wav) as one sound, so they can match an interleaved copy.\n\n' +
  'Add the Keep Order rule "Channels are interleaved" after "Channels is largest", so the interleaved copy is kept?';

export interface KeepOrderDeps {
  prefs: PreferencesApi;
  storage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  message: (text: string, options: { title: string; kind: 'info'; buttons: string[] }) => Promise<string>;
}

export function createKeepOrder(prefs: PreferencesApi) {
  const rules = () => prefs.store.get().preservation_order ?? [];
  const setKeepOrder = (next: PreservationRule[]) => prefs.updatePreference('preservation_order', next);
  return {
    setKeepOrder,
    async addKeepOrderRule(rule: PreservationRule | null | undefined): Promise<boolean> {
      if (!rule || rules().some((r) => sameRule(r, rule))) return false;
      await setKeepOrder([...rules(), { ...rule }]);
      return true;
    },
    async removeKeepOrderRules(remove: PreservationRule[]): Promise<void> {
      if (rules().length === 0) return;
      await setKeepOrder(rules().filter((r) => !remove.some((gone) => sameRule(r, gone))));
    },
    resetKeepOrder: () => setKeepOrder(JSON.parse(JSON.stringify(defaultPreservationOrder))),
  };
}

// The one-time migration and offer of the main window's start-up.
export async function offerInterleavedRule(deps: KeepOrderDeps): Promise<void> {
  const keepOrder = createKeepOrder(deps.prefs);
  const current = () => deps.prefs.store.get().preservation_order ?? [];
  const migrated = migrateSplitFilesRules(current());
  if (migrated) await keepOrder.setKeepOrder(migrated);
  if (deps.storage.getItem(offeredSplitFilesFlag) !== null) return;
  if (current().some((r) => r.operator === 'Interleaved' || r.operator === 'SplitMono')) {
    deps.storage.setItem(offeredSplitFilesFlag, '1');
    return;
  }
  const answer = await deps.message(interleavedOfferText, {
    title: 'New Keep Order Rule',
    kind: 'info',
    buttons: ['Add Rule', 'No Thanks'],
  });
  deps.storage.setItem(offeredSplitFilesFlag, '1');
  if (answer === 'Add Rule') await keepOrder.setKeepOrder(insertInterleavedRule(current()));
}

// The icon of each search card and type button.
import type { SearchCard } from '../lib/searchTypes';

const icons: Record<string, string> = {
  duplicates: 'copies',
  audio: 'wave',
  cleanup: 'broom',
  deepclean: 'deep',
  metadata: 'text',
  compare: 'compare',
};

export function cardIcon(card: Pick<SearchCard, 'id'>): string {
  return icons[card.id] ?? 'search';
}

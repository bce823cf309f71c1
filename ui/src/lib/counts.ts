// The top bar's count of what processing would do with the rows on screen: the rows to remove
// plus the checked rows to convert to mono, trim or downsample, and the tooltip that splits it.
import { formatCount } from './numbers';
export interface MarkedCounts {
  remove: number;
  dualMono: number;
  trim: number;
  downsample: number;
}

export function markedTotal(counts: MarkedCounts): number {
  return counts.remove + counts.dualMono + counts.trim + counts.downsample;
}

const n = formatCount;

export function markedTooltip(counts: MarkedCounts): string {
  const parts = [
    counts.remove > 0 ? `${n(counts.remove)} to remove` : '',
    counts.dualMono > 0 ? `${n(counts.dualMono)} dual mono to convert` : '',
    counts.trim > 0 ? `${n(counts.trim)} to trim` : '',
    counts.downsample > 0 ? `${n(counts.downsample)} to downsample` : '',
  ].filter(Boolean);
  return parts.length ? parts.join(' · ') : 'Nothing checked';
}

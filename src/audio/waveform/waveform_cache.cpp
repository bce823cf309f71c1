/*
 * Keeps recent waveforms in a list ordered by last use and searches it from the front by full key
 * comparison. Each method takes the same mutex, and hits are handed out as copies, so callers hold
 * no reference into the list.
 */
#include "audio/waveform/waveform_cache.h"

namespace velmara::waveform {

bool same_key(const WaveformKey& a, const WaveformKey& b) {
  if (a.path != b.path || a.modified_ns != b.modified_ns || a.size != b.size) return false;
  if (a.trim.has_value() != b.trim.has_value()) return false;
  if (!a.trim) return true;
  return a.trim->threshold_db == b.trim->threshold_db && a.trim->pad == b.trim->pad &&
         a.trim->gaps == b.trim->gaps;
}

std::optional<Waveform> WaveformCache::find(const WaveformKey& key) {
  std::lock_guard lock(mutex_);
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (!same_key(entry->first, key)) continue;
    // splice relinks the node without copying it, and the iterator stays valid for the copy below.
    entries_.splice(entries_.begin(), entries_, entry);
    Waveform copy = entry->second;
    copy.read_ms = 0;
    return copy;
  }
  return std::nullopt;
}

// An older equal entry may stay behind; find meets the newer one first.
void WaveformCache::insert(WaveformKey key, Waveform waveform) {
  std::lock_guard lock(mutex_);
  entries_.emplace_front(std::move(key), std::move(waveform));
  while (entries_.size() > kCapacity) entries_.pop_back();
}

std::size_t WaveformCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

WaveformCache& waveform_cache() {
  static WaveformCache cache;
  return cache;
}

}  // namespace velmara::waveform

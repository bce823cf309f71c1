// The process-wide memory of recent waveforms: at most 50 finished waveforms keyed by the path as
// sent, the file's modification time and size and the trim request, most recently used first.
// A changed file no longer matches its old key and simply drifts to the back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "audio/waveform/waveform_builder.h"

namespace velmara::waveform {

struct WaveformKey {
  std::string path;
  unsigned __int128 modified_ns = 0;  // 0 before the epoch
  uint64_t size = 0;
  std::optional<TrimRequest> trim;
};

// Exact text, identity and trim numbers compared as floats (a NaN never matches).
bool same_key(const WaveformKey& a, const WaveformKey& b);

class WaveformCache {
 public:
  static constexpr std::size_t kCapacity = 50;

  // A hit moves to the front and comes back with read_ms 0.
  std::optional<Waveform> find(const WaveformKey& key);
  // At the front, without looking for an equal key; the back falls off past the capacity.
  void insert(WaveformKey key, Waveform waveform);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::list<std::pair<WaveformKey, Waveform>> entries_;
};

WaveformCache& waveform_cache();

}  // namespace velmara::waveform

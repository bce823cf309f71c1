// The steps of one waveform request around the job: take a new generation (superseding every
// earlier job), read the file's identity ("offline" when it cannot be read, the link-loop text for
// a link that leads back to itself), answer from the
// cache, and after a read log its time and remember it. The caller runs the job in between, on
// the blocking pool, without holding anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "audio/waveform/waveform_cache.h"
#include "core/result.h"

namespace velmara::waveform {

struct PendingRead {
  WaveformKey key;
  uint64_t generation = 0;
};

// A cached waveform (read_ms 0), or the read to run.
Result<std::variant<Waveform, PendingRead>> begin_waveform_request(std::string path,
                                                                   std::optional<TrimRequest> trim,
                                                                   WaveformCache& cache);

// A finished job: read_ms from `elapsed`, the log line, the cache entry. Errors pass unchanged.
Result<Waveform> finish_waveform_request(PendingRead pending, Result<Waveform> built,
                                         std::chrono::nanoseconds elapsed, WaveformCache& cache);

}  // namespace velmara::waveform

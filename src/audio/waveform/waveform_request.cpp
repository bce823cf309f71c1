/*
 * Brackets a waveform job. begin_waveform_request returns either a cached waveform or a
 * PendingRead for the job to run, and finish_waveform_request takes that PendingRead back with the
 * result. The entry is therefore stored under the identity the file had before it was read.
 */
#include "audio/waveform/waveform_request.h"

#include <sys/stat.h>

#include <cerrno>

#include "audio/dual_mono/multimono_measure.h"
#include "core/flags.h"
#include "logging/log.h"

namespace velmara::waveform {

Result<std::variant<Waveform, PendingRead>> begin_waveform_request(std::string path,
                                                                   std::optional<TrimRequest> trim,
                                                                   WaveformCache& cache) {
  // fetch_add returns the old value: from 7 the counter becomes 8, and so does generation. It runs
  // before the stat and the lookup, so a cached or offline answer supersedes earlier jobs too.
  const uint64_t generation = core::waveform_generation.fetch_add(1) + 1;
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) {
    // A link loop is no missing file: it is there, and says what is wrong with it.
    if (errno == ELOOP) return fail_text(dual_mono::kSymbolicLinkLoop, ErrorKind::unreadable);
    return fail_text("offline", ErrorKind::unreadable);
  }
  const auto seconds = static_cast<int64_t>(facts.st_mtim.tv_sec);
  // Widened before multiplying, so the product is formed in 128 bits.
  const unsigned __int128 modified = seconds < 0 ? 0
                                                 : static_cast<unsigned __int128>(seconds) * 1'000'000'000u +
                                                       static_cast<unsigned __int128>(facts.st_mtim.tv_nsec);
  WaveformKey key{std::move(path), modified, static_cast<uint64_t>(facts.st_size), trim};
  if (auto hit = cache.find(key)) return *hit;
  return PendingRead{std::move(key), generation};
}

Result<Waveform> finish_waveform_request(PendingRead pending, Result<Waveform> built,
                                         std::chrono::nanoseconds elapsed, WaveformCache& cache) {
  if (!built) return built;
  built->read_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  logging::logger("velmara_lib::audio::waveform")
      .info("Waveform: {} ms for {} ({:.1} s, {} ch, {} Hz)", built->read_ms, pending.key.path,
            built->seconds, built->channels, built->sample_rate);
  // The key is moved only now because the log line still needed its path.
  cache.insert(std::move(pending.key), *built);
  return built;
}

}  // namespace velmara::waveform

// A file's samples for playback from a given second: every format streamed packet by packet
// through the decoders (seekable in place), WavPack block by block through the codec layer (moved
// by re-opening). Memory holds one packet or block whatever the file's length.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/result.h"

namespace velmara::playback {

class PlaybackSource {
 public:
  // `start` in seconds, at least 0. Errors are the user-facing texts ("Failed to open file: {}",
  // "Failed to decode audio: {}", "Couldn't start at {:.1} s: {}"); a rate below the lowest one
  // believed is "Failed to decode audio: unsupported sample rate: {} Hz". A start at or past the
  // end gives a source that ends at once.
  // Once `abandoned` is set, the file's decoder helper is ended (a load in progress stops at once).
  static Result<PlaybackSource> open(const std::filesystem::path& path, double start,
                                     std::shared_ptr<const std::atomic<bool>> abandoned = nullptr);
  PlaybackSource(PlaybackSource&&) noexcept;
  PlaybackSource& operator=(PlaybackSource&&) noexcept;
  ~PlaybackSource();

  uint32_t sample_rate() const;
  uint16_t channels() const;
  // The second of the file where the first sample given lies.
  double start_offset() const;
  bool seeks_in_place() const;

  // The next interleaved samples; false at the end. A damaged packet is skipped; any other
  // failure, and a packet whose layout differs from the first, ends the sound.
  bool next(std::vector<float>& interleaved);
  // Moves a streamed source to `seconds`; false when it cannot (then re-open instead).
  bool seek(double seconds);

 private:
  struct State;
  explicit PlaybackSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmara::playback

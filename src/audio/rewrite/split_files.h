// Decoding a split-mono set: one multichannel recording kept as mono files named with channel
// suffixes (Door.L.wav, Door.R.wav, ...), read in step as one signal for the rewriting jobs, in
// pieces, so a set costs the memory of a piece per member whatever its length. Which files form a
// set is audio/split/split_mono.h's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "audio/codecs/codec.h"
#include "core/result.h"

namespace velmara::rewrite {

// Every member's channels in order, as one stream cut to the shortest member.
class JoinedSource {
 public:
  // Errors: "no files", "path is not valid UTF-8", "could not decode {}: {}" (a member that cannot
  // be opened), "Unsupported sample rate 0 Hz", "split files have different sample rates ({} and {}
  // Hz)".
  static Result<JoinedSource> open(const std::vector<std::filesystem::path>& paths);

  uint32_t sample_rate() const { return sample_rate_; }
  size_t channels() const { return channels_; }
  // Replaces `interleaved` with the next whole frames of all channels; false at the end. Errors:
  // "could not decode {}: {}" for a member that fails or ends without a frame.
  Result<bool> read(std::vector<float>& interleaved);

 private:
  struct Member {
    std::filesystem::path path;
    std::unique_ptr<codecs::SampleSource> source;
    std::vector<float> piece;
    size_t used = 0;  // frames of `piece` already given
    bool any = false;
  };
  std::vector<Member> members_;
  uint32_t sample_rate_ = 0;
  size_t channels_ = 0;
  bool ended_ = false;
};

}  // namespace velmara::rewrite

// Joining a split-mono set's decoded files into one signal.
#include "audio/codex/split_files.h"

#include <algorithm>
#include <limits>

#include "audio/codex/codec.h"
#include "audio/codex/rewriting.h"
#include "text/utf8.h"

namespace velmara::codex {

namespace fs = std::filesystem;

// Decodes the files in the given order and lines up their channels as one signal, so the first
// file's first channel becomes channel 0. A file with several channels adds all of them. The first
// file sets the sample rate; a later file with another rate, a path that isn't valid UTF-8 or a
// failed decode ends the whole load with an error.
Result<JoinedSignal> load_split_files(const std::vector<fs::path>& paths) {
  JoinedSignal joined;
  for (size_t i = 0; i < paths.size(); ++i) {
    const fs::path& member = paths[i];
    if (!text::is_valid_utf8(member.native())) return fail_text("path is not valid UTF-8");
    auto decoded = decode_audio_file(member);
    if (!decoded) return fail("could not decode {}: {}", member.string(), decoded.error().message);
    if (i == 0) {
      if (auto rate = check_sample_rate(decoded->sample_rate); !rate)
        return tl::unexpected(rate.error());
      joined.sample_rate = decoded->sample_rate;
    } else if (decoded->sample_rate != joined.sample_rate) {
      return fail("split files have different sample rates ({} and {} Hz)", joined.sample_rate,
                  decoded->sample_rate);
    }
    for (auto& channel : decoded->channels) joined.channels.push_back(std::move(channel));
  }
  if (paths.empty()) return fail_text("no files");
  size_t shortest = std::numeric_limits<size_t>::max();
  for (const auto& channel : joined.channels) shortest = std::min(shortest, channel.size());
  // Cuts every channel to the shortest one: lengths of 48000 and 47990 both become 47990. Nothing
  // is padded, so added silence can't count as a difference.
  for (auto& channel : joined.channels) channel.resize(shortest);
  return joined;
}

}  // namespace velmara::codex

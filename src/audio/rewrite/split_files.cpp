// Reading a split-mono set's members in step, piece by piece.
#include "audio/rewrite/split_files.h"

#include <algorithm>
#include <limits>

#include "audio/rewrite/rewriting.h"
#include "text/utf8.h"

namespace velmara::rewrite {

namespace fs = std::filesystem;

// Joins several audio files into one interleaved signal. open starts a decoder per path, insists
// on one nonzero sample rate and adds up the channels; read refills each buffer that is spent,
// gives out the frames all members have ready and moves them on together. The first member to run
// out ends the stream for good through ended_.
Result<JoinedSource> JoinedSource::open(const std::vector<fs::path>& paths) {
  if (paths.empty()) return fail_text("no files");
  JoinedSource joined;
  for (size_t i = 0; i < paths.size(); ++i) {
    const fs::path& member = paths[i];
    if (!text::is_valid_utf8(member.native())) return fail_text("path is not valid UTF-8");
    auto source = codecs::open_audio_file(member).and_then(
        [](const codecs::AudioFile& file) -> Result<std::unique_ptr<codecs::SampleSource>> {
          return codecs::stream_audio(file);
        });
    if (!source) return fail("could not decode {}: {}", member.string(), source.error().message);
    const uint32_t rate = (*source)->sample_rate();
    if (i == 0) {
      if (auto checked = check_sample_rate(rate); !checked) return tl::unexpected(checked.error());
      joined.sample_rate_ = rate;
    } else if (rate != joined.sample_rate_) {
      return fail("split files have different sample rates ({} and {} Hz)", joined.sample_rate_, rate);
    }
    joined.channels_ += (*source)->channels();
    joined.members_.push_back({member, std::move(*source), {}, 0, false});
  }
  return joined;
}

Result<bool> JoinedSource::read(std::vector<float>& interleaved) {
  interleaved.clear();
  if (ended_) return false;
  size_t frames = std::numeric_limits<size_t>::max();
  for (Member& member : members_) {
    const size_t width = member.source->channels();
    // True at the first call too, when both sides are 0. It loops because a decoder may report
    // more and still hand over an empty piece.
    while (width != 0 && member.used * width == member.piece.size()) {
      auto more = member.source->read(member.piece);
      if (!more) return fail("could not decode {}: {}", member.path.string(), more.error().message);
      member.used = 0;
      if (!*more) {
        // An end before the first frame is an error, not a set of length zero.
        if (!member.any) return fail("could not decode {}: no audio decoded", member.path.string());
        ended_ = true;
        return false;
      }
      member.any = member.any || !member.piece.empty();
    }
    // With 4096 and 1000 frames left, 1000 are given and the first member keeps 3096 for the next
    // call.
    frames = std::min(frames, width == 0 ? 0 : member.piece.size() / width - member.used);
  }
  if (frames == std::numeric_limits<size_t>::max() || frames == 0) {
    ended_ = true;
    return false;
  }
  // In a mono pair, frame 2 of the second member lands at 2 * 2 + 1 = 5.
  interleaved.resize(frames * channels_);
  size_t first = 0;  // the member's first channel among all
  for (Member& member : members_) {
    const size_t width = member.source->channels();
    for (size_t f = 0; f < frames; ++f)
      for (size_t c = 0; c < width; ++c)
        interleaved[f * channels_ + first + c] = member.piece[(member.used + f) * width + c];
    member.used += frames;
    first += width;
  }
  return true;
}

}  // namespace velmara::rewrite

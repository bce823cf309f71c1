// Silence tracker, kept-range statistics, fades, marker shifts and trim_file for WAV, AIFF and the
// decoded formats.
#include "audio/codex/trim.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include "audio/codex/codec.h"
#include "audio/codex/codecs/text.h"
#include "audio/codex/file_image.h"
#include "audio/codex/rewriting.h"
#include "audio/codex/staging.h"

namespace velmara::codex {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxFrames = std::numeric_limits<uint64_t>::max();

// The sum would pass the ceiling exactly when a exceeds kMaxFrames - b, and that subtraction
// cannot wrap. SilenceTracker relies on this: an enormous pad becomes kMaxFrames frames and must
// not wrap round to a small number.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > kMaxFrames - b ? kMaxFrames : a + b;
}

// A fade is as long as the pad but at most 5 ms, so it stays inside the padding around the loud
// part. A pad of 0.1 s at 48000 Hz gives 240 frames; zero, negative or NaN gives no fade.
uint64_t fade_frames(double pad, uint32_t rate) {
  return frames_for(std::min(std::max(pad, 0.0), 0.005), rate);
}

// One channel over the threshold makes the whole frame loud. The comparison is strict, so with a
// threshold of 0 a frame is silent when every sample is exactly zero.
bool frame_is_loud(const RawAudio& audio, uint64_t frame, double threshold) {
  const uint64_t b = audio.layout.sample_bytes();
  const uint8_t* at = audio.bytes.data() + frame * b * audio.channels;
  for (uint16_t c = 0; c < audio.channels; ++c)
    if (std::fabs(decode_sample(audio.layout, std::span<const uint8_t>(at + c * b, b))) > threshold)
      return true;
  return false;
}

// The gain of frame j of range `index`, or 1.
double fade_gain(const std::vector<KeptRange>& ranges, size_t index, uint64_t j, uint64_t fade,
                 uint64_t total) {
  const KeptRange& range = ranges[index];
  const uint64_t count = range.end - range.start;
  // Halving the count keeps the two ramps from overlapping in a short range. With 10 frames and a
  // fade of 240, d is 5 and the gains run 0, 0.2, 0.4, 0.6, 0.8, 0.8, 0.6, 0.4, 0.2, 0. A
  // one-frame range gets d = 0 and stays at full level.
  const uint64_t d = std::min(fade, count / 2);
  if (d == 0) return 1.0;
  // Ramps belong at cuts: a range that begins at frame 0 keeps its original start, and a last
  // range that reaches the end of the file keeps its original end.
  if (j < d && range.start != 0) return static_cast<double>(j) / static_cast<double>(d);
  bool last_at_end = index + 1 == ranges.size() && range.end == total;
  if (j >= count - d && !last_at_end) return static_cast<double>(count - 1 - j) / static_cast<double>(d);
  return 1.0;
}

// Rewrites a "cue " chunk, a little-endian count followed by 24-byte points, for the shortened
// audio. Points that fell in a cut are left out and their ids go into `dropped`, which trim_raw
// later uses to remove their labels.
std::vector<uint8_t> shifted_cues(std::span<const uint8_t> cue, const std::vector<KeptRange>& ranges,
                                  std::set<uint32_t>& dropped) {
  uint32_t count = cue.size() >= 4 ? read_u32(cue, 0, false) : 0;
  std::vector<uint8_t> out(4, 0);
  uint32_t kept = 0;
  // The stored count is not relied on: the loop also ends at the first point that does not fit
  // whole in the chunk.
  for (uint64_t i = 0; i < count && 24 * i + 28 <= cue.size(); ++i) {
    std::span<const uint8_t> point = cue.subspan(4 + 24 * i, 24);
    // The sample offset at byte 20 decides whether the point survives. The position at byte 4
    // follows it, and takes the same value when its own frame was cut.
    auto offset = position_after_cut(ranges, read_u32(point, 20, false));
    if (!offset) {
      dropped.insert(read_u32(point, 0, false));
      continue;
    }
    std::vector<uint8_t> copy(point.begin(), point.end());
    auto position = position_after_cut(ranges, read_u32(point, 4, false));
    set_u32(copy, 4, static_cast<uint32_t>(position.value_or(*offset)), false);
    set_u32(copy, 20, static_cast<uint32_t>(*offset), false);
    out.insert(out.end(), copy.begin(), copy.end());
    ++kept;
  }
  set_u32(out, 0, kept, false);
  return out;
}

// An "adtl" list without the labels, notes and texts of dropped cue points.
std::vector<uint8_t> adtl_without(std::span<const uint8_t> list, const std::set<uint32_t>& dropped) {
  // The list must hold at least its 4-byte type; trim_raw checks that before calling.
  std::vector<uint8_t> out(list.begin(), list.begin() + 4);
  size_t offset = 4;
  while (offset + 8 <= list.size()) {
    uint32_t size = read_u32(list, offset + 4, false);
    // Entries are padded to even length, so a size of 5 takes 8 + 5 + 1 = 14 bytes. The limit
    // keeps a size that overruns the list inside it, and since 8 header bytes are known to be
    // there, each pass moves forward.
    size_t whole = std::min<size_t>(list.size() - offset, 8 + static_cast<size_t>(size) + (size & 1));
    bool drop =
        size >= 4 && offset + 12 <= list.size() && dropped.count(read_u32(list, offset + 8, false)) != 0;
    if (!drop) out.insert(out.end(), list.begin() + offset, list.begin() + offset + whole);
    offset += whole;
  }
  return out;
}

// The AIFF counterpart of shifted_cues: big-endian, with markers of varying length. A marker whose
// frame was cut is left out, and the count is written last from those kept.
std::vector<uint8_t> shifted_marks(std::span<const uint8_t> mark, const std::vector<KeptRange>& ranges) {
  uint16_t count = mark.size() >= 2 ? read_u16(mark, 0, true) : 0;
  std::vector<uint8_t> out(2, 0);
  uint16_t kept = 0;
  size_t offset = 2;
  for (; count > 0 && offset + 7 <= mark.size(); --count) {
    size_t length = mark[offset + 6];
    // The name's length byte and text together take an even number of bytes, so an even length
    // needs a pad byte. A name of 4 makes the marker 7 + 4 + 1 = 12 bytes, a name of 3 makes it 7
    // + 3 = 10.
    size_t next = std::min(mark.size(), offset + 7 + length + (length % 2 == 0 ? 1 : 0));
    auto position = position_after_cut(ranges, read_u32(mark, offset + 2, true));
    if (position) {
      std::vector<uint8_t> copy(mark.begin() + offset, mark.begin() + next);
      set_u32(copy, 2, static_cast<uint32_t>(*position), true);
      out.insert(out.end(), copy.begin(), copy.end());
      ++kept;
    }
    offset = next;
  }
  out[0] = static_cast<uint8_t>(kept >> 8);
  out[1] = static_cast<uint8_t>(kept & 0xFF);
  return out;
}

uint64_t head_cut(const std::vector<KeptRange>& ranges) {
  return ranges.empty() ? 0 : ranges.front().start;
}

uint64_t kept_frames_of(const std::vector<KeptRange>& ranges) {
  uint64_t kept = 0;
  for (const KeptRange& range : ranges) kept += range.end - range.start;
  return kept;
}

// For the 32-bit frame counts in "fact" and "COMM": a larger count is stored as the maximum, since
// plain narrowing would wrap to a small one.
uint32_t clamp_u32(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu));
}

// Trims without decoding the whole file: finds the ranges in the stored samples, copies them, and
// rebuilds the form chunk by chunk in the original order, adjusting those that hold frame counts
// or positions. The result goes to `staged`; `path` is just read.
Result<TrimOutcome> trim_raw(const fs::path& path, bool is_wav, const TrimSettings& settings,
                             const std::optional<std::vector<KeptRange>>& shared, const fs::path& staged) {
  auto image = FileImage::open(path);
  if (!image) return tl::unexpected(image.error());
  auto opened = is_wav ? open_wave_chunks(image->bytes()) : open_aiff_chunks(image->bytes());
  if (!opened) return tl::unexpected(opened.error());
  const std::vector<ChunkRef>& chunks = opened->chunks;
  RawFormat format;
  std::span<const uint8_t> header;
  RawAudio audio;
  uint64_t frames = 0;
  const ChunkRef* audio_chunk = nullptr;
  if (is_wav) {
    auto layout = read_wav_layout(opened->format->data, 1);
    if (!layout) return tl::unexpected(layout.error());
    format = *layout;
    audio_chunk = first_chunk(chunks, chunk_id("data"));
    if (!audio_chunk) return fail_text("Missing data chunk");
    // The division drops an incomplete frame at the end of the data.
    frames = audio_chunk->data.size() / format.frame_bytes;
    audio = {audio_chunk->data, format.channels, format.layout};
  } else {
    auto layout = read_aiff_layout(opened->format->data, opened->is_aifc(), 1);
    if (!layout) return tl::unexpected(layout.error());
    format = *layout;
    audio_chunk = first_chunk(chunks, chunk_id("SSND"));
    if (!audio_chunk) return fail_text("Missing SSND chunk");
    auto sound = aiff_sound_data(audio_chunk->data, format);
    if (!sound) return tl::unexpected(sound.error());
    header = sound->header;
    frames = sound->frames;
    audio = {sound->samples, format.channels, format.layout};
  }
  // The rate is checked before it converts seconds to frames and before trim_stats divides by it.
  if (auto rate = check_sample_rate(format.sample_rate); !rate) return tl::unexpected(rate.error());

  auto ranges = scan_kept_ranges(shared, frames, format.sample_rate, settings, audio);
  // No ranges means the file is silent throughout or has too little to remove; an empty list means
  // that the shared ranges all lie past this file's end.
  if (!ranges || ranges->empty()) return NothingToCut{};
  std::vector<uint8_t> samples = rebuild_with_fades(audio, frames, *ranges, format.sample_rate, settings.pad);
  const uint64_t kept = kept_frames_of(*ranges);

  std::set<uint32_t> dropped_cues;
  std::vector<OutChunk> out;
  for (const ChunkRef& chunk : chunks) {
    // Compared by address, not id, so a further chunk with the same id is copied unchanged.
    if (&chunk == audio_chunk) {
      // `header` holds the bytes that precede the samples in an SSND chunk; for WAV it is empty.
      std::vector<uint8_t> data(header.begin(), header.end());
      data.insert(data.end(), samples.begin(), samples.end());
      out.push_back({chunk.id, std::move(data)});
    } else if (is_wav && chunk.id == chunk_id("bext") && chunk.data.size() >= 346) {
      std::vector<uint8_t> data(chunk.data.begin(), chunk.data.end());
      // The 64-bit little-endian time reference counts samples up to the file's first frame, so it
      // grows by what was cut from the head: 48000 with 4800 frames removed becomes 52800. Later
      // cuts do not move the start.
      uint64_t reference = 0;
      for (int i = 7; i >= 0; --i) reference = reference << 8 | data[338 + i];
      reference += head_cut(*ranges);
      for (int i = 0; i < 8; ++i) data[338 + i] = static_cast<uint8_t>(reference >> (8 * i));
      out.push_back({chunk.id, std::move(data)});
    } else if (is_wav && chunk.id == chunk_id("cue ")) {
      out.push_back({chunk.id, shifted_cues(chunk.data, *ranges, dropped_cues)});
    } else if (is_wav && chunk.id == chunk_id("fact") && chunk.data.size() >= 4) {
      std::vector<uint8_t> data(chunk.data.begin(), chunk.data.end());
      set_u32(data, 0, clamp_u32(kept), false);
      out.push_back({chunk.id, std::move(data)});
    } else if (!is_wav && chunk.id == chunk_id("COMM") && chunk.data.size() >= 6) {
      std::vector<uint8_t> data(chunk.data.begin(), chunk.data.end());
      set_u32(data, 2, clamp_u32(kept), true);
      out.push_back({chunk.id, std::move(data)});
    } else if (!is_wav && chunk.id == chunk_id("MARK")) {
      out.push_back({chunk.id, shifted_marks(chunk.data, *ranges)});
    } else {
      out.push_back({chunk.id, chunk.data});
    }
  }
  // Labels of dropped cue points go too (the cue chunk may come after the list).
  if (is_wav && !dropped_cues.empty()) {
    for (OutChunk& chunk : out) {
      std::span<const uint8_t> data = chunk.bytes();
      if (chunk.id == chunk_id("LIST") && data.size() >= 4 && as_text(data.first(4)) == "adtl")
        chunk.data = adtl_without(data, dropped_cues);
    }
  }
  auto written = write_bytes_to_path(
      staged, write_form(is_wav ? chunk_id("RIFF") : chunk_id("FORM"), opened->form_type, out, !is_wav));
  if (!written) return tl::unexpected(written.error());
  return Trimmed{trim_stats(*ranges, frames, format.sample_rate), staged};
}

// Does the same on decoded samples, for a format whose stored bytes cannot be cut directly. The
// channels are shortened inside `file`, which is then encoded to `staged`.
Result<TrimOutcome> trim_decoded(const fs::path& path, const TrimSettings& settings,
                                 const std::optional<std::vector<KeptRange>>& shared,
                                 const fs::path& staged) {
  auto file = read_file_metadata(path);
  if (!file) return tl::unexpected(file.error());
  if (!file->audio) return fail_text("no audio decoded");
  AudioBuffer& audio = *file->audio;
  if (auto rate = check_sample_rate(audio.sample_rate); !rate) return tl::unexpected(rate.error());
  // The shortest channel sets the length, so that no index passes a channel's end. Without
  // channels the minimum would stay at kMaxFrames, hence the reset to 0.
  uint64_t frames = kMaxFrames;
  for (const auto& channel : audio.data) frames = std::min<uint64_t>(frames, channel.size());
  if (audio.data.empty()) frames = 0;
  std::optional<std::vector<KeptRange>> ranges;
  if (shared) {
    // With shared ranges the samples are not scanned, so an empty RawAudio is enough.
    ranges = scan_kept_ranges(shared, frames, audio.sample_rate, settings, {});
  } else {
    const double threshold = silence_threshold(settings.threshold_db);
    SilenceTracker tracker(audio.sample_rate, settings.pad, settings.gaps);
    for (uint64_t f = 0; f < frames; ++f) {
      bool loud = false;
      for (const auto& channel : audio.data) loud = loud || std::fabs(channel[f]) > threshold;
      tracker.push(loud);
    }
    ranges = std::move(tracker).finish();
  }
  if (!ranges || ranges->empty()) return NothingToCut{};
  const uint64_t fade = fade_frames(settings.pad, audio.sample_rate);
  for (auto& channel : audio.data) {
    std::vector<float> cut;
    cut.reserve(kept_frames_of(*ranges));
    for (size_t r = 0; r < ranges->size(); ++r)
      for (uint64_t f = (*ranges)[r].start; f < (*ranges)[r].end; ++f)
        cut.push_back(
            static_cast<float>(channel[f] * fade_gain(*ranges, r, f - (*ranges)[r].start, fade, frames)));
    channel = std::move(cut);
  }
  // The cut moves every frame after the head, so the cue sheet no longer points at its tracks.
  auto written = encode_and_splice(
      *file, path, staged, [](std::span<const uint8_t>) { return std::optional<std::vector<uint8_t>>{}; });
  if (!written) return tl::unexpected(written.error());
  return Trimmed{trim_stats(*ranges, frames, audio.sample_rate), staged};
}

}  // namespace

// Converts decibels to amplitude: -20 gives 0.1 and -60 gives 0.001. From -150 down the result is
// 0, which leaves just digital zero as silence.
double silence_threshold(double threshold_db) {
  return threshold_db <= -150 ? 0.0 : std::pow(10.0, threshold_db / 20.0);
}

uint64_t frames_for(double seconds, double rate) {
  double value = std::round(seconds * rate);
  // Written as a negation so that NaN lands here too, along with zero and negative values.
  if (!(value > 0)) return 0;
  // As a double this constant is 2^64, the first value that no longer fits; converting it or more
  // to uint64_t would be undefined.
  if (value >= 18446744073709551615.0) return kMaxFrames;
  return static_cast<uint64_t>(value);
}

SilenceTracker::SilenceTracker(uint32_t sample_rate, double pad, bool gaps)
    : pad_frames_(frames_for(std::isnan(pad) ? 0.0 : std::max(pad, 0.0), sample_rate)),
      min_cut_(frames_for(0.05, sample_rate)),
      gaps_(gaps) {}

// Takes the frames one by one in order. Silence is merely counted; a range is closed when the next
// loud frame shows how long the gap was, and finish() closes the last one.
void SilenceTracker::push(bool loud) {
  const uint64_t f = frames_seen_++;
  if (!loud) return;
  if (!last_loud_) {
    range_start_ = f < pad_frames_ ? 0 : f - pad_frames_;
  } else if (gaps_) {
    uint64_t silent = f - *last_loud_ - 1;
    // A gap must hold the pad after the old sound, the pad before the new one and 50 ms to remove.
    // With a pad of 100 at 48000 Hz that is 2600 frames: if 999 and 3600 are loud, the ranges meet
    // the cut at 1100 and 3500, and 2400 frames go. It also ensures that f - pad_frames_ cannot
    // wrap.
    if (silent >= add_saturating(add_saturating(pad_frames_, pad_frames_), min_cut_)) {
      ranges_.push_back({range_start_, add_saturating(*last_loud_, pad_frames_ + 1)});
      range_start_ = f - pad_frames_;
    }
  }
  last_loud_ = f;
}

// Closes the open range and gives up the list, so the tracker is spent afterwards. A file without
// a loud frame gives nullopt.
std::optional<std::vector<KeptRange>> SilenceTracker::finish() && {
  if (!last_loud_) return std::nullopt;
  const uint64_t total = frames_seen_;
  ranges_.push_back(
      {range_start_, std::min(add_saturating(*last_loud_, add_saturating(pad_frames_, 1)), total)});
  // Head, gaps and tail are added up here: if together they come to less than 50 ms, the file
  // counts as already trimmed.
  if (total - kept_frames_of(ranges_) < min_cut_) return std::nullopt;
  return std::move(ranges_);
}

// Lead, gaps, tail and kept add up to the whole length. For 48000 frames at 48000 Hz with [4800,
// 14400) and [24000, 43200) kept, they are 0.1, 0.2, 0.1 and 0.6 s. The ranges must be in order
// and end within total_frames.
TrimStats trim_stats(const std::vector<KeptRange>& ranges, uint64_t total_frames, uint32_t sample_rate) {
  const double r = sample_rate;
  const uint64_t kept = kept_frames_of(ranges);
  const uint64_t head = ranges.empty() ? 0 : ranges.front().start;
  const uint64_t end = ranges.empty() ? total_frames : ranges.back().end;
  TrimStats stats;
  stats.lead_seconds = static_cast<double>(head) / r;
  stats.tail_seconds = static_cast<double>(total_frames - end) / r;
  stats.gap_seconds = static_cast<double>(end - head - kept) / r;
  stats.kept_seconds = static_cast<double>(kept) / r;
  stats.kept_frames = kept;
  return stats;
}

std::optional<std::vector<KeptRange>> scan_kept_ranges(const std::optional<std::vector<KeptRange>>& shared,
                                                       uint64_t frames, uint32_t sample_rate,
                                                       const TrimSettings& settings, const RawAudio& audio) {
  // Shared ranges are fitted to this file's length and `audio` is not read. With 2500 frames,
  // [2000, 3000) becomes [2000, 2500); with 1500 it disappears. The minimum cut is not applied
  // here, and the list may come back empty.
  if (shared) {
    std::vector<KeptRange> clipped;
    for (KeptRange range : *shared) {
      range.end = std::min(range.end, frames);
      if (range.start < range.end) clipped.push_back(range);
    }
    return clipped;
  }
  const double threshold = silence_threshold(settings.threshold_db);
  SilenceTracker tracker(sample_rate, settings.pad, settings.gaps);
  for (uint64_t f = 0; f < frames; ++f) tracker.push(frame_is_loud(audio, f, threshold));
  return std::move(tracker).finish();
}

std::vector<uint8_t> rebuild_with_fades(const RawAudio& audio, uint64_t frames,
                                        const std::vector<KeptRange>& ranges, uint32_t sample_rate,
                                        double pad) {
  const uint64_t b = audio.layout.sample_bytes();
  const uint64_t frame_bytes = b * audio.channels;
  const uint64_t fade = fade_frames(pad, sample_rate);
  std::vector<uint8_t> out;
  out.reserve(kept_frames_of(ranges) * frame_bytes);
  for (size_t r = 0; r < ranges.size(); ++r) {
    const KeptRange& range = ranges[r];
    for (uint64_t f = range.start; f < range.end; ++f) {
      const uint8_t* at = audio.bytes.data() + f * frame_bytes;
      size_t written = out.size();
      out.insert(out.end(), at, at + frame_bytes);
      double gain = fade_gain(ranges, r, f - range.start, fade, frames);
      // fade_gain returns exactly 1.0 outside the ramps, so those frames keep their original bytes
      // and are spared a decode and encode.
      if (gain == 1.0) continue;
      for (uint16_t c = 0; c < audio.channels; ++c) {
        std::span<uint8_t> sample(out.data() + written + c * b, b);
        encode_sample(audio.layout, decode_sample(audio.layout, sample) * gain, sample);
      }
    }
  }
  return out;
}

// Maps an old frame number to its place after the cut, or nullopt if that frame was removed. The
// ranges must be in order. With [10, 20) and [30, 40), position 35 has 20 removed frames before it
// and becomes 15; 25 and 40 give nullopt, as a range's end is exclusive.
std::optional<uint64_t> position_after_cut(const std::vector<KeptRange>& ranges, uint64_t position) {
  uint64_t cut_before = 0;
  uint64_t previous_end = 0;
  for (const KeptRange& range : ranges) {
    cut_before += range.start - previous_end;
    if (position < range.start) return std::nullopt;
    if (position < range.end) return position - cut_before;
    previous_end = range.end;
  }
  return std::nullopt;
}

// Picks the path by format and leaves the original in place: on success the outcome names the
// staged file, which the caller then has to move or delete.
Result<TrimOutcome> trim_file(const fs::path& path, const TrimSettings& settings,
                              const std::optional<std::vector<KeptRange>>& shared) {
  const std::optional<RewriteFormat> format = rewrite_format(path);
  if (!format)
    return fail("Trimming .{} files isn't supported (WAV, AIFF and FLAC are)", lower_extension(path));
  fs::path staged = staging_path(path);
  Result<TrimOutcome> outcome = *format == RewriteFormat::Flac
                                    ? trim_decoded(path, settings, shared, staged)
                                    : trim_raw(path, *format == RewriteFormat::Wav, settings, shared, staged);
  // Without a trimmed result nobody receives the staged path, so whatever was written is removed
  // here. The error_code form keeps a failed removal from throwing and hiding the outcome.
  if (!outcome || std::holds_alternative<NothingToCut>(*outcome)) {
    std::error_code ignored;
    fs::remove(staged, ignored);
  }
  return outcome;
}

}  // namespace velmara::codex

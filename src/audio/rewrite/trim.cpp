// Silence tracker, kept-range statistics, fades, marker shifts and trim_file for WAV, AIFF and
// FLAC, each read and written in pieces.
#include "audio/rewrite/trim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include "audio/codecs/codec.h"
#include "audio/codecs/file_image.h"
#include "audio/codecs/flac_codec.h"
#include "audio/codecs/staging.h"
#include "audio/codecs/text.h"
#include "audio/rewrite/rewriting.h"

namespace velmara::rewrite {

namespace fs = std::filesystem;

namespace {

// Cuts silence out of an audio file and writes the rest to a staged file. trim_file picks the way
// by extension: trim_raw rewrites the chunks of WAV and AIFF, trim_decoded decodes FLAC once to
// measure it and again to encode what stays. Unless shared ranges are given, loudness goes frame
// by frame into a SilenceTracker, whose finish gives the kept ranges, each with an exclusive end.
// The later steps (samples and fades, markers, frame counts, statistics) work from those ranges
// and need them sorted and disjoint. No ranges, or an empty list, means NothingToCut.
constexpr uint64_t kMaxFrames = std::numeric_limits<uint64_t>::max();

uint64_t add_saturating(uint64_t a, uint64_t b) {
  // Compares before adding, so the sum cannot wrap. Pads can be huge, as frames_for itself answers
  // with the maximum for a value out of range.
  return a > kMaxFrames - b ? kMaxFrames : a + b;
}

uint64_t fade_frames(double pad, uint32_t rate) {
  // The fade is as long as the pad but at most 5 ms: at 48000 Hz a pad of 0.1 s gives 240 frames,
  // 0.002 s gives 96. A pad that is zero, negative or NaN gives no fade.
  return frames_for(std::min(std::max(pad, 0.0), 0.005), rate);
}

bool frame_is_loud(const RawAudio& audio, uint64_t frame, double threshold) {
  const uint64_t b = audio.layout.sample_bytes();
  const uint8_t* at = audio.bytes.data() + frame * b * audio.channels;
  // One channel above the threshold is enough. The comparison is strict, so with a threshold of 0
  // exact zeros still count as silent.
  for (uint16_t c = 0; c < audio.channels; ++c)
    if (std::fabs(codecs::decode_sample(audio.layout, std::span<const uint8_t>(at + c * b, b))) > threshold)
      return true;
  return false;
}

// The gain of frame j of range `index`, or 1.
double fade_gain(const std::vector<KeptRange>& ranges, size_t index, uint64_t j, uint64_t fade,
                 uint64_t total) {
  const KeptRange& range = ranges[index];
  const uint64_t count = range.end - range.start;
  // Half the range at most, so fade-in and fade-out cannot overlap: 100 frames with a fade of 240
  // give 50 each.
  const uint64_t d = std::min(fade, count / 2);
  if (d == 0) return 1.0;
  // No fade-in when the range begins with the file, since nothing was cut before it. With d = 4
  // the gains are 0, 0.25, 0.5 and 0.75.
  if (j < d && range.start != 0) return static_cast<double>(j) / static_cast<double>(d);
  // Likewise no fade-out where the last range reaches the file's end. `total` must be the whole
  // source's frame count, not the kept one.
  bool last_at_end = index + 1 == ranges.size() && range.end == total;
  // Mirrors the fade-in: with d = 4 the last frames get 0.75, 0.5, 0.25 and 0.
  if (j >= count - d && !last_at_end) return static_cast<double>(count - 1 - j) / static_cast<double>(d);
  return 1.0;
}

std::vector<uint8_t> shifted_cues(std::span<const uint8_t> cue, const std::vector<KeptRange>& ranges,
                                  std::set<uint32_t>& dropped) {
  uint32_t count = cue.size() >= 4 ? codecs::read_u32(cue, 0, false) : 0;
  // Room for the count, filled in at the end when the number of points kept is known.
  std::vector<uint8_t> out(4, 0);
  uint32_t kept = 0;
  // Stops at the declared count or at the last 24-byte point that fits whole, whichever comes
  // first; a 64-bit index keeps the product from wrapping.
  for (uint64_t i = 0; i < count && 24 * i + 28 <= cue.size(); ++i) {
    std::span<const uint8_t> point = cue.subspan(4 + 24 * i, 24);
    // The sample offset at byte 20 decides whether the point survives. The ids of the others go to
    // `dropped`, so that adtl_without can take out their labels.
    auto offset = position_after_cut(ranges, codecs::read_u32(point, 20, false));
    if (!offset) {
      dropped.insert(codecs::read_u32(point, 0, false));
      continue;
    }
    std::vector<uint8_t> copy(point.begin(), point.end());
    auto position = position_after_cut(ranges, codecs::read_u32(point, 4, false));
    // The position field at byte 4 is mapped on its own; where it falls into a cut while the
    // offset does not, it takes the offset's new value.
    codecs::set_u32(copy, 4, static_cast<uint32_t>(position.value_or(*offset)), false);
    codecs::set_u32(copy, 20, static_cast<uint32_t>(*offset), false);
    out.insert(out.end(), copy.begin(), copy.end());
    ++kept;
  }
  codecs::set_u32(out, 0, kept, false);
  return out;
}

// An "adtl" list without the labels, notes and texts of dropped cue points.
std::vector<uint8_t> adtl_without(std::span<const uint8_t> list, const std::set<uint32_t>& dropped) {
  // Needs at least the 4 bytes of the list type; trim_raw skips shorter lists.
  std::vector<uint8_t> out(list.begin(), list.begin() + 4);
  size_t offset = 4;
  while (offset + 8 <= list.size()) {
    uint32_t size = codecs::read_u32(list, offset + 4, false);
    // Header, body and pad byte, held to the end of the list: a size of 5 takes 14 bytes.
    size_t whole = std::min<size_t>(list.size() - offset, 8 + static_cast<size_t>(size) + (size & 1));
    // The body's first 4 bytes are read as the cue point's id; an entry too short to hold one is
    // kept.
    bool drop = size >= 4 && offset + 12 <= list.size() &&
                dropped.count(codecs::read_u32(list, offset + 8, false)) != 0;
    if (!drop) out.insert(out.end(), list.begin() + offset, list.begin() + offset + whole);
    offset += whole;
  }
  return out;
}

std::vector<uint8_t> shifted_marks(std::span<const uint8_t> mark, const std::vector<KeptRange>& ranges) {
  uint16_t count = mark.size() >= 2 ? codecs::read_u16(mark, 0, true) : 0;
  std::vector<uint8_t> out(2, 0);
  uint16_t kept = 0;
  size_t offset = 2;
  // A marker takes at least 7 bytes: a 2-byte id, a 4-byte position and the length byte of its
  // name. A count larger than the data ends the loop early.
  for (; count > 0 && offset + 7 <= mark.size(); --count) {
    size_t length = mark[offset + 6];
    // Length byte and name together fill an even number of bytes: a name of 4 takes 5 and a pad
    // byte, a name of 3 takes 4 and none.
    size_t next = std::min(mark.size(), offset + 7 + length + (length % 2 == 0 ? 1 : 0));
    auto position = position_after_cut(ranges, codecs::read_u32(mark, offset + 2, true));
    if (position) {
      std::vector<uint8_t> copy(mark.begin() + offset, mark.begin() + next);
      codecs::set_u32(copy, 2, static_cast<uint32_t>(*position), true);
      out.insert(out.end(), copy.begin(), copy.end());
      ++kept;
    }
    // Moves on for dropped markers as well, from the source's layout and not from what was
    // written.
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

uint32_t clamp_u32(uint64_t value) {
  // The frame counts in "fact" and "COMM" are 32 bits wide; a larger count becomes the maximum
  // instead of wrapping to a small one.
  return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu));
}

// Appends frames [first, first + count) of range `index` (their raw bytes at `frames`), faded.
void append_faded(std::vector<uint8_t>& out, const RawAudio& audio, const uint8_t* frames, uint64_t first,
                  uint64_t count, const std::vector<KeptRange>& ranges, size_t index, uint64_t fade,
                  uint64_t total) {
  const uint64_t b = audio.layout.sample_bytes();
  const uint64_t frame_bytes = b * audio.channels;
  const KeptRange& range = ranges[index];
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* at = frames + i * frame_bytes;
    // An index, not a pointer, because the insert below may move the buffer.
    const size_t written = out.size();
    out.insert(out.end(), at, at + frame_bytes);
    // Counted from the range's start and not the piece's, so a range split over several pieces
    // fades just as it would in one.
    const double gain = fade_gain(ranges, index, first + i - range.start, fade, total);
    // Samples at full gain stay the source's bytes; decoding and encoding them again could change
    // them by rounding.
    if (gain == 1.0) continue;
    for (uint16_t c = 0; c < audio.channels; ++c) {
      std::span<uint8_t> sample(out.data() + written + c * b, b);
      codecs::encode_sample(audio.layout, codecs::decode_sample(audio.layout, sample) * gain, sample);
    }
  }
}

void push_loudness(SilenceTracker& tracker, const RawAudio& audio, uint64_t frames, double threshold) {
  for (uint64_t f = 0; f < frames; ++f) tracker.push(frame_is_loud(audio, f, threshold));
}

std::optional<std::vector<KeptRange>> clipped(const std::vector<KeptRange>& shared, uint64_t frames) {
  std::vector<KeptRange> out;
  for (KeptRange range : shared) {
    // For 1000 frames {900, 1200} becomes {900, 1000}, while {1100, 1200} ends before it starts
    // and is left out. The result holds a list even when nothing is left, so callers test for an
    // empty one too.
    range.end = std::min(range.end, frames);
    if (range.start < range.end) out.push_back(range);
  }
  return out;
}

// The kept ranges of the region's frames, read from the file in pieces.
Result<std::optional<std::vector<KeptRange>>> scan_region(
    const codecs::ByteSource& file, const SoundRegion& region, const codecs::RawFormat& format,
    const TrimSettings& settings, const std::optional<std::vector<KeptRange>>& shared) {
  // Shared ranges spare the scan: no sample is read and the threshold plays no part.
  if (shared) return clipped(*shared, region.frames);
  const double threshold = silence_threshold(settings.threshold_db);
  SilenceTracker tracker(format.sample_rate, settings.pad, settings.gaps);
  // The frame size as unit keeps frames from being split between pieces. A frame size of 0 means a
  // region without frames, so the division inside is not reached.
  auto scanned = read_in_pieces(
      file, region.samples_at(), region.frames * format.frame_bytes,
      [&](std::span<const uint8_t> piece) -> Result<void> {
        RawAudio audio{piece, format.channels, format.layout};
        push_loudness(tracker, audio, piece.size() / format.frame_bytes, threshold);
        return {};
      },
      format.frame_bytes);
  if (!scanned) return tl::unexpected(scanned.error());
  return std::move(tracker).finish();
}

// The audio chunk of the cut file: the bytes before the samples as they were, then the kept
// frames with their fades, read and written in pieces.
FormChunk cut_audio_chunk(const codecs::ByteSource& file, const SoundRegion& region,
                          const codecs::RawFormat& format, const std::vector<KeptRange>& ranges, double pad) {
  // Must match what the body below appends, as write_form_pieces fails on any difference.
  const uint64_t size = region.header + kept_frames_of(ranges) * format.frame_bytes;
  return {region.chunk->id, size,
          [&file, region, format, &ranges, pad](codecs::PieceSink& out, uint64_t) -> Result<void> {
            // For WAV the header is 0 bytes long and nothing is copied; for AIFF this keeps SSND's
            // offset, block size and skipped bytes.
            auto header = read_in_pieces(file, region.chunk->offset, region.header,
                                         [&](std::span<const uint8_t> piece) { return out.append(piece); });
            if (!header) return header;
            const uint64_t fade = fade_frames(pad, format.sample_rate);
            const uint64_t piece_frames = piece_frames_for(format.frame_bytes);
            // Carries the channels and layout alone; append_faded gets the bytes through its
            // pointer.
            const RawAudio audio{{}, format.channels, format.layout};
            std::vector<uint8_t> raw;
            std::vector<uint8_t> cut;
            for (size_t r = 0; r < ranges.size(); ++r) {
              // Pieces start at the range's own start, so the cut parts are not read.
              for (uint64_t first = ranges[r].start; first < ranges[r].end; first += piece_frames) {
                const uint64_t count = std::min(piece_frames, ranges[r].end - first);
                raw.resize(count * format.frame_bytes);
                auto read =
                    file.read_exact(region.samples_at() + first * format.frame_bytes, raw.data(), raw.size());
                if (!read) return read;
                cut.clear();
                append_faded(cut, audio, raw.data(), first, count, ranges, r, fade, region.frames);
                if (auto put = out.append(cut); !put) return put;
              }
            }
            return {};
          }};
}

Result<TrimOutcome> trim_raw(const codecs::ByteSource& file, const codecs::SourceWatch& watch, bool is_wav,
                             const TrimSettings& settings,
                             const std::optional<std::vector<KeptRange>>& shared, const fs::path& staged) {
  auto opened = is_wav ? read_wave_spans(file) : read_aiff_spans(file);
  if (!opened) return tl::unexpected(opened.error());
  // `region.chunk` points into this list, which therefore must not change from here on.
  const std::vector<ChunkSpan>& chunks = opened->chunks;
  codecs::RawFormat format;
  SoundRegion region;
  if (is_wav) {
    auto layout = codecs::read_wav_layout(opened->format_body, 1);
    if (!layout) return tl::unexpected(layout.error());
    format = *layout;
    const ChunkSpan* data = first_span(chunks, codecs::chunk_id("data"));
    if (!data) return fail_text("Missing data chunk");
    region = wave_sound(*data, format);
  } else {
    auto layout = codecs::read_aiff_layout(opened->format_body, opened->is_aifc(), 1);
    if (!layout) return tl::unexpected(layout.error());
    format = *layout;
    const ChunkSpan* ssnd = first_span(chunks, codecs::chunk_id("SSND"));
    if (!ssnd) return fail_text("Missing SSND chunk");
    auto sound = aiff_sound(file, *ssnd, format);
    if (!sound) return tl::unexpected(sound.error());
    region = *sound;
  }
  if (auto rate = check_sample_rate(format.sample_rate); !rate) return tl::unexpected(rate.error());

  auto scanned = scan_region(file, region, format, settings, shared);
  if (!scanned) return tl::unexpected(scanned.error());
  const std::optional<std::vector<KeptRange>>& ranges = *scanned;
  // Decided before anything is written to the staged path.
  if (!ranges || ranges->empty()) return NothingToCut{};
  const uint64_t kept = kept_frames_of(*ranges);

  std::set<uint32_t> dropped_cues;
  std::vector<FormChunk> out;
  // "LIST" chunks by their place in `out`: their labels may name dropped cue points.
  std::vector<std::pair<size_t, const ChunkSpan*>> lists;
  for (const ChunkSpan& chunk : chunks) {
    // Reads the chunk whole, lets `change` edit it and queues the result. It runs during planning,
    // not during the write, so the ids of dropped cue points are complete when the loop ends.
    auto changed = [&](auto change) -> Result<void> {
      auto body = read_chunk_body(file, chunk);
      if (!body) return tl::unexpected(body.error());
      out.push_back(bytes_chunk(chunk.id, change(std::move(*body))));
      return {};
    };
    // Starts as success, for the branches that queue a chunk without reading it.
    Result<void> planned;
    // Compared by address: the chunk that was measured is cut, and a second one with the same id
    // is copied as it is.
    if (&chunk == region.chunk) {
      out.push_back(cut_audio_chunk(file, region, format, *ranges, settings.pad));
    } else if (is_wav && chunk.id == codecs::chunk_id("bext") && chunk.size >= 346) {
      planned = changed([&](std::vector<uint8_t> data) {
        uint64_t reference = 0;
        // A 64-bit little-endian time reference in bytes 338 to 345, hence the 346 bytes asked for
        // above. It moves by the head cut alone, since gaps and tail do not change where the file
        // starts: 48000 with 12000 frames cut gives 60000.
        for (int i = 7; i >= 0; --i) reference = reference << 8 | data[338 + i];
        reference += head_cut(*ranges);
        for (int i = 0; i < 8; ++i) data[338 + i] = static_cast<uint8_t>(reference >> (8 * i));
        return data;
      });
    } else if (is_wav && chunk.id == codecs::chunk_id("cue ")) {
      planned = changed([&](std::vector<uint8_t> data) { return shifted_cues(data, *ranges, dropped_cues); });
    } else if (is_wav && chunk.id == codecs::chunk_id("fact") && chunk.size >= 4) {
      planned = changed([&](std::vector<uint8_t> data) {
        codecs::set_u32(data, 0, clamp_u32(kept), false);
        return data;
      });
    } else if (!is_wav && chunk.id == codecs::chunk_id("COMM") && chunk.size >= 6) {
      planned = changed([&](std::vector<uint8_t> data) {
        // COMM's frame count follows its 2-byte channel count.
        codecs::set_u32(data, 2, clamp_u32(kept), true);
        return data;
      });
    } else if (!is_wav && chunk.id == codecs::chunk_id("MARK")) {
      planned = changed([&](std::vector<uint8_t> data) { return shifted_marks(data, *ranges); });
    } else {
      // Notes the place before the push, so the copy queued next can be replaced once the dropped
      // cue points are known.
      if (is_wav && chunk.id == codecs::chunk_id("LIST")) lists.emplace_back(out.size(), &chunk);
      out.push_back(copied_chunk(file, chunk));
    }
    if (!planned) return tl::unexpected(planned.error());
  }
  // Labels of dropped cue points go too (the cue chunk may come after the list).
  for (const auto& [at, chunk] : lists) {
    // Without dropped points the queued copies stand.
    if (dropped_cues.empty()) break;
    if (chunk->size < 4) continue;
    std::array<uint8_t, 4> type{};
    if (auto read = file.read_exact(chunk->offset, type.data(), type.size()); !read)
      return tl::unexpected(read.error());
    if (codecs::as_text(type) != "adtl") continue;
    auto body = read_chunk_body(file, *chunk);
    if (!body) return tl::unexpected(body.error());
    out[at] = bytes_chunk(chunk->id, adtl_without(*body, dropped_cues));
  }
  auto written = codecs::write_pieces_to_path(staged, [&](codecs::PieceSink& sink) -> Result<void> {
    auto form = write_form_pieces(is_wav ? codecs::chunk_id("RIFF") : codecs::chunk_id("FORM"),
                                  opened->form_type, out, !is_wav, sink);
    if (!form) return form;
    // Comes after the form, because the queued bodies read the source while it is written; an
    // error here fails the write.
    return watch.check();
  });
  if (!written) return tl::unexpected(written.error());
  return Trimmed{trim_stats(*ranges, region.frames, format.sample_rate), staged};
}
// Whether some sample of the frame is above the threshold.
bool frame_is_loud(std::span<const float> frame, double threshold) {
  for (float sample : frame)
    if (std::fabs(sample) > threshold) return true;
  return false;
}

// FLAC: a first pass decodes the file for its frame count and, without shared ranges, its kept
// ranges; a second decodes it again and encodes the kept frames, faded, piece by piece.
Result<TrimOutcome> trim_decoded(const fs::path& path, const codecs::SourceWatch& watch,
                                 const TrimSettings& settings,
                                 const std::optional<std::vector<KeptRange>>& shared,
                                 const fs::path& staged) {
  auto opened = codecs::open_audio_file(path);
  if (!opened) return tl::unexpected(opened.error());
  auto source = codecs::stream_audio(*opened);
  if (!source) return tl::unexpected(source.error());
  const uint32_t rate = (*source)->sample_rate();
  const size_t channels = (*source)->channels();
  if (auto checked = check_sample_rate(rate); !checked) return tl::unexpected(checked.error());
  const double threshold = silence_threshold(settings.threshold_db);
  SilenceTracker tracker(rate, settings.pad, settings.gaps);
  // Counted with shared ranges too: they are cut to this length, and the fades need it to know the
  // file's end.
  uint64_t frames = 0;
  std::vector<float> piece;
  for (;;) {
    auto more = (*source)->read(piece);
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    const size_t count = channels == 0 ? 0 : piece.size() / channels;
    if (!shared)
      for (size_t f = 0; f < count; ++f)
        tracker.push(frame_is_loud(std::span<const float>(piece).subspan(f * channels, channels), threshold));
    frames += count;
  }
  // This decoder is spent; the second pass starts a new one on the same opened file.
  source->reset();
  auto carried = carried_flac_blocks(watch.bytes(), [](std::span<const uint8_t>) {
    // The cut moves every frame after the head, so the cue sheet no longer points at its tracks.
    return std::optional<std::vector<uint8_t>>{};
  });
  if (!carried) return tl::unexpected(carried.error());
  // finish gives up the tracker's ranges, so it is called just when no shared ones exist.
  std::optional<std::vector<KeptRange>> ranges =
      shared ? clipped(*shared, frames) : std::move(tracker).finish();
  if (!ranges || ranges->empty()) return NothingToCut{};
  if (!text::is_valid_utf8(staged.native())) return fail_text("Temp path contains invalid UTF-8");

  auto again = codecs::stream_audio(*opened);
  if (!again) return tl::unexpected(again.error());
  const uint64_t fade = fade_frames(settings.pad, rate);
  // The stream is told its kept frame count before the first sample, which the first pass makes
  // possible.
  const codecs::FlacStreamFormat format{rate, static_cast<uint16_t>(channels), (*again)->sample_format(),
                                        kept_frames_of(*ranges)};
  auto written = codecs::write_pieces_to_path(staged, [&](codecs::PieceSink& sink) -> Result<void> {
    auto writer =
        codecs::FlacStreamWriter::begin(sink, format, std::move(carried->blocks), carried->had_seek_table);
    if (!writer) return tl::unexpected(writer.error());
    std::vector<float> cut;
    uint64_t first = 0;  // of the piece
    size_t r = 0;        // the first range that may hold a frame of the piece
    for (;;) {
      auto more = (*again)->read(piece);
      if (!more) return tl::unexpected(more.error());
      if (!*more) break;
      // `channels` is not 0 here: without channels the first pass counts no frames, and the
      // function has returned for want of ranges.
      const uint64_t count = piece.size() / channels;
      cut.clear();
      // `r` outlives the piece, so ranges already done are not visited again. With pieces of 4096
      // frames, range {100, 5000} gives frames 100 to 4095 from the first and 4096 to 4999 from
      // the second. A range that starts later gives none and ends the loop.
      for (; r < ranges->size(); ++r) {
        const KeptRange& range = (*ranges)[r];
        const uint64_t from = std::max(range.start, first);
        const uint64_t to = std::min(range.end, first + count);
        for (uint64_t f = from; f < to; ++f) {
          // The gain goes by the place in the range, so a fade runs on across a piece boundary.
          const double gain = fade_gain(*ranges, r, f - range.start, fade, frames);
          for (size_t c = 0; c < channels; ++c)
            cut.push_back(static_cast<float>(piece[(f - first) * channels + c] * gain));
        }
        if (range.end > first + count) break;  // the range goes on in the next piece
      }
      if (auto put = (*writer)->write(cut); !put) return put;
      first += count;
    }
    if (auto finished = (*writer)->finish(); !finished) return finished;
    return watch.check();
  });
  if (!written) return tl::unexpected(written.error());
  return Trimmed{trim_stats(*ranges, frames, rate), staged};
}

}  // namespace

double silence_threshold(double threshold_db) {
  // -60 dB gives 0.001. From -150 dB down the threshold is 0, and any sample other than zero
  // counts as loud.
  return threshold_db <= -150 ? 0.0 : std::pow(10.0, threshold_db / 20.0);
}

uint64_t frames_for(double seconds, double rate) {
  double value = std::round(seconds * rate);
  // Written as a negation so that NaN gives 0 too, like zero and negative values.
  if (!(value > 0)) return 0;
  // Converting a double beyond the 64-bit range is undefined, so such values, infinity included,
  // become the maximum first.
  if (value >= 18446744073709551615.0) return kMaxFrames;
  return static_cast<uint64_t>(value);
}

// A negative or NaN pad counts as none. The shortest cut worth making is 50 ms, 2400 frames at
// 48000 Hz.
SilenceTracker::SilenceTracker(uint32_t sample_rate, double pad, bool gaps)
    : pad_frames_(frames_for(std::isnan(pad) ? 0.0 : std::max(pad, 0.0), sample_rate)),
      min_cut_(frames_for(0.05, sample_rate)),
      gaps_(gaps) {}

void SilenceTracker::push(bool loud) {
  const uint64_t f = frames_seen_++;
  if (!loud) return;
  if (!last_loud_) {
    // The first loud frame opens the first range, a pad earlier or at the file's start.
    range_start_ = f < pad_frames_ ? 0 : f - pad_frames_;
  } else if (gaps_) {
    uint64_t silent = f - *last_loud_ - 1;
    // A gap must hold the pad after the last sound, the pad before the next and the shortest cut.
    // At 48000 Hz with a pad of 0.1 s that is 4800 + 4800 + 2400 = 12000 silent frames, of which
    // 2400 are removed. Shorter gaps stay inside the range.
    if (silent >= add_saturating(add_saturating(pad_frames_, pad_frames_), min_cut_)) {
      ranges_.push_back({range_start_, add_saturating(*last_loud_, pad_frames_ + 1)});
      // Cannot wrap: the gap before `f` holds at least two pads.
      range_start_ = f - pad_frames_;
    }
  }
  last_loud_ = f;
}

std::optional<std::vector<KeptRange>> SilenceTracker::finish() && {
  // A file without a loud frame has no range to keep and is left alone rather than cut to nothing.
  if (!last_loud_) return std::nullopt;
  const uint64_t total = frames_seen_;
  ranges_.push_back(
      {range_start_, std::min(add_saturating(*last_loud_, add_saturating(pad_frames_, 1)), total)});
  // When head, gaps and tail together come to less than 50 ms, nothing is cut.
  if (total - kept_frames_of(ranges_) < min_cut_) return std::nullopt;
  return std::move(ranges_);
}

TrimStats trim_stats(const std::vector<KeptRange>& ranges, uint64_t total_frames, uint32_t sample_rate) {
  const double r = sample_rate;
  const uint64_t kept = kept_frames_of(ranges);
  const uint64_t head = ranges.empty() ? 0 : ranges.front().start;
  const uint64_t end = ranges.empty() ? total_frames : ranges.back().end;
  TrimStats stats;
  stats.lead_seconds = static_cast<double>(head) / r;
  stats.tail_seconds = static_cast<double>(total_frames - end) / r;
  // What lies between the first start and the last end without being kept. For 1000 frames and
  // ranges {100, 300} and {500, 900}: lead 100, tail 100, kept 600, gaps 900 - 100 - 600 = 200,
  // each divided by the rate.
  stats.gap_seconds = static_cast<double>(end - head - kept) / r;
  stats.kept_seconds = static_cast<double>(kept) / r;
  stats.kept_frames = kept;
  return stats;
}

std::optional<std::vector<KeptRange>> scan_kept_ranges(const std::optional<std::vector<KeptRange>>& shared,
                                                       uint64_t frames, uint32_t sample_rate,
                                                       const TrimSettings& settings, const RawAudio& audio) {
  // The same choice as scan_region makes, for audio already in memory.
  if (shared) return clipped(*shared, frames);
  SilenceTracker tracker(sample_rate, settings.pad, settings.gaps);
  push_loudness(tracker, audio, frames, silence_threshold(settings.threshold_db));
  return std::move(tracker).finish();
}

std::vector<uint8_t> rebuild_with_fades(const RawAudio& audio, uint64_t frames,
                                        const std::vector<KeptRange>& ranges, uint32_t sample_rate,
                                        double pad) {
  const uint64_t frame_bytes = audio.layout.sample_bytes() * audio.channels;
  const uint64_t fade = fade_frames(pad, sample_rate);
  std::vector<uint8_t> out;
  out.reserve(kept_frames_of(ranges) * frame_bytes);
  // Gives each range to append_faded in one go; `frames` is the source's length, by which the fade
  // at the file's end is left out.
  for (size_t r = 0; r < ranges.size(); ++r)
    append_faded(out, audio, audio.bytes.data() + ranges[r].start * frame_bytes, ranges[r].start,
                 ranges[r].end - ranges[r].start, ranges, r, fade, frames);
  return out;
}

std::optional<uint64_t> position_after_cut(const std::vector<KeptRange>& ranges, uint64_t position) {
  uint64_t cut_before = 0;
  uint64_t previous_end = 0;
  for (const KeptRange& range : ranges) {
    // Adds the stretch cut just before this range. With ranges {100, 300} and {500, 900}, position
    // 150 becomes 50 and 600 becomes 600 - 300 = 300, while 350 lies in the cut and gives none.
    // Ranges out of order would make the sum wrong.
    cut_before += range.start - previous_end;
    if (position < range.start) return std::nullopt;
    if (position < range.end) return position - cut_before;
    previous_end = range.end;
  }
  // Past the last range. Ends are exclusive, so a marker right at the last end is dropped as well.
  return std::nullopt;
}

Result<TrimOutcome> trim_file(const fs::path& path, const TrimSettings& settings,
                              const std::optional<std::vector<KeptRange>>& shared) {
  const std::optional<RewriteFormat> format = rewrite_format(path);
  if (!format)
    return fail("Trimming .{} files isn't supported (WAV, AIFF and FLAC are)", lower_extension(path));
  fs::path staged = codecs::staging_path(path);
  auto watch = codecs::SourceWatch::open(path);
  if (!watch) return tl::unexpected(watch.error());
  Result<TrimOutcome> outcome = watch->vouch(
      *format == RewriteFormat::Flac
          ? trim_decoded(path, *watch, settings, shared, staged)
          : trim_raw(watch->bytes(), *watch, *format == RewriteFormat::Wav, settings, shared, staged));
  // A failed write may leave a partial file behind. After a success the staged file stays for the
  // caller, and the source has not been replaced here.
  if (!outcome || std::holds_alternative<NothingToCut>(*outcome)) {
    // With an error code, remove does not throw when it fails, so the outcome still reaches the
    // caller.
    std::error_code ignored;
    fs::remove(staged, ignored);
  }
  return outcome;
}

}  // namespace velmara::rewrite

// Downsampling: the libsoxr (very high quality, 64-bit float) conversion trimmed to the exact
// expected length, the deterministic TPDF dither, the position and rate rewriters and the job.
#include "audio/codex/downsample.h"

#include <soxr.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "app/file_job.h"
#include "app/status.h"
#include "audio/codex/codec.h"
#include "audio/codex/codecs/text.h"
#include "audio/codex/file_image.h"
#include "audio/codex/rewriting.h"
#include "audio/codex/split_files.h"
#include "audio/codex/staging.h"
#include "audio/split/split_mono.h"
#include "logging/log.h"

namespace velmara::codex {

namespace fs = std::filesystem;

namespace {

// Lowers the sample rate of one audio file, or of a whole split mono set, and writes each result
// to a staging path. downsample_file_job drives the set and undoes it on failure, and
// downsample_one picks the format path. WAV and AIFF work on raw sample bytes and rebuild the file
// chunk by chunk, while FLAC is decoded, resampled and encoded again. All three meet in
// resample_channels, and rescale_position converts both the audio length and the stored positions,
// so that markers, loops and cue points round the same way as the audio.
constexpr size_t kInputBlock = 8192;

// Pins a count at 4294967295 instead of letting it wrap to a small number in a 32-bit field.
uint32_t capped(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu));
}

struct SoxrDeleter {
  void operator()(soxr_t soxr) const { soxr_delete(soxr); }
};

// Adds triangular noise of up to one step either way to 8- and 16-bit integers; a 16-bit layout
// gets ldexp(1, -15) = 1/32768. Wider integers and float keep amplitude 0 and pass through
// unchanged. The seed is fixed and each object starts afresh, so the same input gives the same
// noise.
class Dither {
 public:
  explicit Dither(const SampleLayout& layout) {
    if (layout.kind != SampleKind::Integer) return;
    if (layout.unsigned_8bit)
      amplitude_ = 1.0 / 128.0;
    else if (layout.bytes == 1 || layout.bytes == 2)
      amplitude_ = std::ldexp(1.0, -static_cast<int>(8 * layout.bytes - 1));
  }
  double apply(double value) {
    if (amplitude_ == 0) return value;
    double u1 = draw();
    double u2 = draw();
    return value + (u1 - u2) * amplitude_;
  }

 private:
  // A xorshift step: the state must stay nonzero, since zero would map to itself for ever. The top
  // 53 bits divided by 2^53 give a value from 0 up to, but not including, 1.
  double draw() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<double>(state_ >> 11) / 9007199254740992.0;
  }
  double amplitude_ = 0;
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

std::vector<uint8_t> copy_of(std::span<const uint8_t> data) {
  return {data.begin(), data.end()};
}

// Resamples the first data chunk, then rebuilds the file in its original chunk order, adjusting
// the chunks that hold a rate, a length or a position. old_rate may be set even when the call
// fails.
Result<void> downsample_wav(std::span<const uint8_t> file, uint32_t target, const fs::path& staged,
                            uint64_t& new_frames, uint32_t& old_rate) {
  auto wave = open_wave_chunks(file);
  if (!wave) return tl::unexpected(wave.error());
  std::span<const uint8_t> fmt = wave->format->data;
  if (fmt.size() < 16) return fail_text("fmt chunk too small");
  uint16_t channels = read_u16(fmt, 2, false);
  uint16_t block_align = read_u16(fmt, 12, false);
  if (channels == 0 || block_align == 0 || block_align % channels != 0)
    return fail("Unsupported channel layout ({} channels)", channels);
  old_rate = read_u32(fmt, 4, false);
  if (auto rate = check_sample_rate(old_rate); !rate) return rate;
  if (old_rate <= target) return fail("Already at {} Hz", old_rate);
  auto format = read_wav_layout(fmt, 1);
  if (!format) return tl::unexpected(format.error());
  const ChunkRef* data = first_chunk(wave->chunks, chunk_id("data"));
  if (!data) return fail_text("Missing data chunk");
  auto resampled = resample_raw_samples(data->data, format->channels, format->layout,
                                        data->data.size() / format->frame_bytes, old_rate, target);
  if (!resampled) return tl::unexpected(resampled.error());
  new_frames = resampled->frames;

  std::vector<OutChunk> out;
  bool first_data = true;
  for (const ChunkRef& chunk : wave->chunks) {
    if (chunk.id == chunk_id("fmt ")) {
      std::vector<uint8_t> copy = copy_of(chunk.data);
      if (copy.size() >= 16) {
        set_u32(copy, 4, target, false);
        // Average bytes per second is the frame size times the rate: 4-byte frames at 48000 Hz
        // give 192000.
        set_u32(copy, 8, static_cast<uint32_t>(read_u16(copy, 12, false) * target), false);
      }
      out.push_back({chunk.id, std::move(copy)});
    } else if (chunk.id == chunk_id("data")) {
      // The resampled bytes are moved into the first data chunk. Later ones are written empty,
      // since their audio would still be at the old rate.
      out.push_back({chunk.id, first_data ? std::move(resampled->bytes) : std::vector<uint8_t>{}});
      first_data = false;
    } else if (chunk.id == chunk_id("bext") && chunk.data.size() >= 346) {
      std::vector<uint8_t> copy = copy_of(chunk.data);
      uint64_t reference = 0;
      // Bytes 338 to 345 are the bext time reference, a little-endian 64-bit count of samples
      // since midnight. Left unscaled, it would shift the recording in time. A chunk too short to
      // hold the field is copied unchanged.
      for (int i = 7; i >= 0; --i) reference = reference << 8 | copy[338 + i];
      reference = rescale_position(reference, old_rate, target);
      for (int i = 0; i < 8; ++i) copy[338 + i] = static_cast<uint8_t>(reference >> (8 * i));
      out.push_back({chunk.id, std::move(copy)});
    } else if (chunk.id == chunk_id("cue ")) {
      out.push_back({chunk.id, rescale_cue_positions(chunk.data, old_rate, target)});
    } else if (chunk.id == chunk_id("LIST")) {
      out.push_back({chunk.id, rescale_ltxt_lengths(chunk.data, old_rate, target)});
    } else if (chunk.id == chunk_id("iXML")) {
      out.push_back({chunk.id, set_ixml_sample_rate(chunk.data, target)});
    } else if (chunk.id == chunk_id("smpl")) {
      out.push_back({chunk.id, rescale_smpl(chunk.data, old_rate, target)});
    } else if (chunk.id == chunk_id("fact") && chunk.data.size() >= 4) {
      std::vector<uint8_t> copy = copy_of(chunk.data);
      set_u32(copy, 0, capped(new_frames), false);
      out.push_back({chunk.id, std::move(copy)});
    } else {
      out.push_back({chunk.id, chunk.data});
    }
  }
  return write_bytes_to_path(staged, write_form(chunk_id("RIFF"), chunk_id("WAVE"), out, false));
}

// Big-endian counterpart of downsample_wav. The FORM type is carried over, so an AIFC file stays
// AIFC.
Result<void> downsample_aiff(std::span<const uint8_t> file, uint32_t target, const fs::path& staged,
                             uint64_t& new_frames, uint32_t& old_rate) {
  auto form = open_aiff_chunks(file);
  if (!form) return tl::unexpected(form.error());
  auto format = read_aiff_layout(form->format->data, form->is_aifc(), 1);
  if (!format) return tl::unexpected(format.error());
  old_rate = format->sample_rate;
  if (old_rate <= target) return fail("Already at {} Hz", old_rate);
  const ChunkRef* ssnd = first_chunk(form->chunks, chunk_id("SSND"));
  if (!ssnd) return fail_text("Missing SSND chunk");
  auto sound = aiff_sound_data(ssnd->data, *format);
  if (!sound) return tl::unexpected(sound.error());
  auto resampled =
      resample_raw_samples(sound->samples, format->channels, format->layout, sound->frames, old_rate, target);
  if (!resampled) return tl::unexpected(resampled.error());
  new_frames = resampled->frames;
  std::vector<uint8_t> new_sound(sound->header.begin(), sound->header.end());
  new_sound.insert(new_sound.end(), resampled->bytes.begin(), resampled->bytes.end());

  std::vector<OutChunk> out;
  for (const ChunkRef& chunk : form->chunks) {
    if (chunk.id == chunk_id("COMM")) {
      std::vector<uint8_t> copy = copy_of(chunk.data);
      if (copy.size() >= 18) {
        // COMM holds the frame count at byte 2 and the rate as a 10-byte extended float at byte 8,
        // hence the 18-byte minimum.
        set_u32(copy, 2, capped(new_frames), true);
        auto rate = rate_to_extended(target);
        std::copy(rate.begin(), rate.end(), copy.begin() + 8);
      }
      out.push_back({chunk.id, std::move(copy)});
    } else if (chunk.id == chunk_id("MARK")) {
      out.push_back({chunk.id, rescale_mark_positions(chunk.data, old_rate, target)});
    } else if (chunk.id == chunk_id("SSND")) {
      out.push_back({chunk.id, new_sound});
    } else if (chunk.id == chunk_id("iXML")) {
      out.push_back({chunk.id, set_ixml_sample_rate(chunk.data, target)});
    } else {
      out.push_back({chunk.id, chunk.data});
    }
  }
  return write_bytes_to_path(staged, write_form(chunk_id("FORM"), form->form_type, out, true));
}

// Samples widen to double for the resampler and narrow again afterwards. The buffer and the
// metadata each carry a rate, and both must change before encoding.
Result<void> downsample_flac(const fs::path& path, uint32_t target, const fs::path& staged,
                             uint64_t& new_frames, uint32_t& old_rate) {
  auto file = read_file_metadata(path);
  if (!file) return tl::unexpected(file.error());
  if (!file->audio) return fail_text("no audio decoded");
  AudioBuffer& audio = *file->audio;
  old_rate = audio.sample_rate;
  if (auto rate = check_sample_rate(old_rate); !rate) return rate;
  if (old_rate <= target) return fail("Already at {} Hz", old_rate);
  std::vector<std::vector<double>> wide;
  for (const auto& channel : audio.data) wide.emplace_back(channel.begin(), channel.end());
  auto resampled = resample_channels(wide, old_rate, target);
  if (!resampled) return tl::unexpected(resampled.error());
  for (size_t c = 0; c < audio.data.size(); ++c)
    audio.data[c].assign((*resampled)[c].begin(), (*resampled)[c].end());
  audio.sample_rate = target;
  if (file->metadata) file->metadata->sample_rate = target;
  new_frames = audio.data.empty() ? 0 : audio.data.front().size();
  return encode_and_splice(*file, path, staged, [&](std::span<const uint8_t> cuesheet) {
    return rescale_flac_cuesheet(cuesheet, old_rate, target);
  });
}

Result<uint64_t> downsample_one(const fs::path& path, uint32_t target, const fs::path& staged,
                                uint32_t& old_rate) {
  const std::optional<RewriteFormat> format = rewrite_format(path);
  if (!format)
    return fail("Downsampling .{} files isn't supported (WAV, AIFF and FLAC are)", lower_extension(path));
  uint64_t frames = 0;
  Result<void> done;
  if (*format == RewriteFormat::Flac) {
    done = downsample_flac(path, target, staged, frames, old_rate);
  } else {
    auto image = FileImage::open(path);
    if (!image) return tl::unexpected(image.error());
    done = *format == RewriteFormat::Wav ? downsample_wav(image->bytes(), target, staged, frames, old_rate)
                                         : downsample_aiff(image->bytes(), target, staged, frames, old_rate);
  }
  // A failed write can leave a partial staged file, so it is deleted here. The file may not exist,
  // hence the ignored error code.
  if (!done) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return tl::unexpected(done.error());
  }
  return frames;
}

}  // namespace

// Rounds to the nearest frame, halves upward, by adding from / 2 before dividing: 1001 from 96000
// to 44100 Hz is (44144100 + 48000) / 96000 = 460. The 128-bit product can't overflow, the result
// is capped at the 64-bit maximum, and a zero from returns the position unchanged.
uint64_t rescale_position(uint64_t old, uint32_t from, uint32_t to) {
  if (from == 0) return old;
  unsigned __int128 value = (static_cast<unsigned __int128>(old) * to + from / 2) / from;
  return value > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(value);
}

// Feeds the input block by block, drains the filter's tail, and returns channels of exactly the
// rescaled length. The shortest input channel sets that length. With no frames, each channel comes
// back empty and the resampler isn't started.
Result<std::vector<std::vector<double>>> resample_channels(const std::vector<std::vector<double>>& channels,
                                                           uint32_t from, uint32_t to) {
  size_t frames = channels.empty() ? 0 : channels.front().size();
  for (const auto& channel : channels) frames = std::min(frames, channel.size());
  std::vector<std::vector<double>> out(channels.size());
  if (channels.empty() || frames == 0) return out;
  const auto expected = static_cast<size_t>(rescale_position(frames, from, to));

  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_S, SOXR_FLOAT64_S);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  std::unique_ptr<soxr, SoxrDeleter> soxr(
      soxr_create(from, to, static_cast<unsigned>(channels.size()), &error, &io, &quality, &runtime));
  if (error || !soxr) return fail("Can't resample {} → {} Hz: {}", from, to, error ? error : "unknown error");

  // Output room for one input block plus slack: 8192 frames from 96000 to 48000 Hz need 4096,
  // giving 4160.
  const size_t room = kInputBlock * to / from + 64;
  std::vector<std::vector<double>> block(channels.size(), std::vector<double>(room));
  std::vector<const double*> inputs(channels.size());
  std::vector<double*> outputs(channels.size());
  for (auto& channel : out) channel.reserve(expected + 64);
  auto collect = [&](size_t produced) {
    for (size_t c = 0; c < channels.size(); ++c)
      out[c].insert(out[c].end(), block[c].begin(), block[c].begin() + static_cast<std::ptrdiff_t>(produced));
  };
  for (size_t position = 0; position < frames; position += kInputBlock) {
    size_t length = std::min(kInputBlock, frames - position);
    size_t offset = 0;
    // The resampler may take less than it is offered, so the rest is resubmitted from offset. The
    // break prevents endless spinning when a call makes no progress.
    while (offset < length) {
      for (size_t c = 0; c < channels.size(); ++c) {
        inputs[c] = channels[c].data() + position + offset;
        outputs[c] = block[c].data();
      }
      size_t used = 0, produced = 0;
      error =
          soxr_process(soxr.get(), inputs.data(), length - offset, &used, outputs.data(), room, &produced);
      if (error) return fail("Resampling failed: {}", error);
      collect(produced);
      offset += used;
      if (used == 0 && produced == 0) break;
    }
  }
  // The filter delays its output, so some frames are still inside when the input ends. A null
  // input signals the end, and the calls repeat until the expected length is reached or nothing is
  // left.
  while (out.front().size() < expected) {
    for (size_t c = 0; c < channels.size(); ++c) outputs[c] = block[c].data();
    size_t produced = 0;
    error = soxr_process(soxr.get(), nullptr, 0, nullptr, outputs.data(), room, &produced);
    if (error) return fail("Resampling failed: {}", error);
    if (produced == 0) break;
    collect(produced);
  }
  // Cuts surplus frames or pads with silence, so that audio length and rescaled positions agree.
  for (auto& channel : out) channel.resize(expected, 0.0);
  return out;
}

// Decodes interleaved bytes into one vector per channel, resamples, then encodes back in the same
// layout. A frame count larger than the bytes can hold is lowered to fit. A zero frame size
// returns an empty result before it could be divided by.
Result<ResampledRaw> resample_raw_samples(std::span<const uint8_t> samples, uint16_t channels,
                                          const SampleLayout& layout, uint64_t frames, uint32_t from,
                                          uint32_t to) {
  const uint64_t b = layout.sample_bytes();
  const uint64_t frame_bytes = b * channels;
  if (frame_bytes == 0) return ResampledRaw{};
  frames = std::min<uint64_t>(frames, samples.size() / frame_bytes);
  std::vector<std::vector<double>> wide(channels, std::vector<double>(frames));
  for (uint64_t f = 0; f < frames; ++f)
    for (uint16_t c = 0; c < channels; ++c)
      wide[c][f] = decode_sample(layout, samples.subspan(f * frame_bytes + c * b, b));
  auto resampled = resample_channels(wide, from, to);
  if (!resampled) return tl::unexpected(resampled.error());
  ResampledRaw out;
  out.frames = resampled->empty() ? 0 : resampled->front().size();
  out.bytes.assign(out.frames * frame_bytes, 0);
  // One generator serves all channels, so the frame-then-channel order below decides which sample
  // gets which noise; changing it changes the output bytes.
  Dither dither(layout);
  for (uint64_t f = 0; f < out.frames; ++f)
    for (uint16_t c = 0; c < channels; ++c)
      encode_sample(layout, dither.apply((*resampled)[c][f]),
                    std::span<uint8_t>(out.bytes.data() + f * frame_bytes + c * b, b));
  return out;
}

// After a 4-byte count come 24-byte cue points, each with a position 4 bytes in and a sample
// offset 20 bytes in. Point 0 is patched at 8 and 24, point 1 at 32 and 48. The bound stops at the
// last complete point when the count claims more than the chunk holds.
std::vector<uint8_t> rescale_cue_positions(std::span<const uint8_t> cue, uint32_t from, uint32_t to) {
  std::vector<uint8_t> out = copy_of(cue);
  uint32_t count = cue.size() >= 4 ? read_u32(cue, 0, false) : 0;
  for (uint64_t i = 0; i < count && 24 * i + 28 <= cue.size(); ++i)
    for (size_t at : {static_cast<size_t>(8 + 24 * i), static_cast<size_t>(24 + 24 * i)})
      set_u32(out, at, capped(rescale_position(read_u32(cue, at, false), from, to)), false);
  return out;
}

// Lists other than adtl come back as they were. An ltxt body opens with a 4-byte cue id, so its
// region length sits at offset + 12.
std::vector<uint8_t> rescale_ltxt_lengths(std::span<const uint8_t> list, uint32_t from, uint32_t to) {
  std::vector<uint8_t> out = copy_of(list);
  if (list.size() < 4 || as_text(list.first(4)) != "adtl") return out;
  size_t offset = 4;
  while (offset + 8 <= list.size()) {
    uint32_t size = read_u32(list, offset + 4, false);
    if (size > 7 && as_text(list.subspan(offset, 4)) == "ltxt" && offset + 16 <= list.size())
      set_u32(out, offset + 12, capped(rescale_position(read_u32(list, offset + 12, false), from, to)),
              false);
    // Bodies are padded to even size: 21 bytes from offset 4 lead to 4 + 8 + 21 + 1 = 34. The
    // 64-bit sum keeps a huge size from wrapping and sending the walk backwards.
    uint64_t next = static_cast<uint64_t>(offset) + 8 + size + (size & 1);
    if (next > list.size()) break;
    offset = static_cast<size_t>(next);
  }
  return out;
}

// After a 2-byte count, each marker has a 2-byte id, a 4-byte position and a Pascal string. Marker
// sizes vary, so the walk must step through the name lengths in turn; it ends early when fewer
// than 7 bytes remain.
std::vector<uint8_t> rescale_mark_positions(std::span<const uint8_t> mark, uint32_t from, uint32_t to) {
  std::vector<uint8_t> out = copy_of(mark);
  uint16_t count = mark.size() >= 2 ? read_u16(mark, 0, true) : 0;
  size_t offset = 2;
  for (; count > 0 && offset + 7 <= mark.size(); --count) {
    set_u32(out, offset + 2, capped(rescale_position(read_u32(mark, offset + 2, true), from, to)), true);
    size_t length = mark[offset + 6];
    // Length byte and name together are padded to an even size: a 4-letter name takes 7 + 4 + 1 =
    // 12 bytes, a 5-letter one 7 + 5 = 12.
    offset += 7 + length + (length % 2 == 0 ? 1 : 0);
  }
  return out;
}

// A chunk shorter than the 36-byte header is returned unchanged. Each 24-byte loop record holds
// its start at 8 and its end at 12, so the first loop is patched at 44 and 48; incomplete records
// are left alone.
std::vector<uint8_t> rescale_smpl(std::span<const uint8_t> smpl, uint32_t from, uint32_t to) {
  std::vector<uint8_t> out = copy_of(smpl);
  if (smpl.size() < 36) return out;
  // The sample period is in nanoseconds per frame, so it scales the other way.
  set_u32(out, 8, capped(rescale_position(read_u32(smpl, 8, false), to, from)), false);
  uint32_t loops = read_u32(smpl, 28, false);
  for (uint64_t i = 0; i < loops && 36 + 24 * (i + 1) <= smpl.size(); ++i)
    for (size_t at : {static_cast<size_t>(36 + 24 * i + 8), static_cast<size_t>(36 + 24 * i + 12)})
      set_u32(out, at, capped(rescale_position(read_u32(smpl, at, false), from, to)), false);
  return out;
}

// Replaces the text between the first opening and closing tags. Without an ordered pair the
// original bytes are returned, not the decoded text, so invalid UTF-8 isn't altered for nothing.
std::vector<uint8_t> set_ixml_sample_rate(std::span<const uint8_t> ixml, uint32_t rate) {
  std::string text = utf8_lossy(ixml);
  const std::string open = "<FILE_SAMPLE_RATE>";
  const std::string close = "</FILE_SAMPLE_RATE>";
  size_t opening = text.find(open);
  size_t closing = text.find(close);
  if (opening == std::string::npos || closing == std::string::npos || opening >= closing)
    return copy_of(ixml);
  std::string result = text.substr(0, opening + open.size()) + std::to_string(rate) + text.substr(closing);
  return {result.begin(), result.end()};
}

// Returns nothing for a sheet flagged as Compact Disc, whose rate is fixed at 44100 Hz, or for one
// cut off inside its header, a track or an index. Reads come from the input and writes go to the
// copy, so a rescaled offset is never read back.
std::optional<std::vector<uint8_t>> rescale_flac_cuesheet(std::span<const uint8_t> cuesheet, uint32_t from,
                                                          uint32_t to) {
  constexpr size_t kLeadIn = 128, kFlags = 136, kTrackCount = 395, kTracks = 396;
  constexpr size_t kTrackBytes = 36, kIndexBytes = 12;
  constexpr uint64_t kMaxOffset = std::numeric_limits<uint64_t>::max();
  if (cuesheet.size() < kTracks || (cuesheet[kFlags] & 0x80) != 0) return std::nullopt;
  auto read_u64 = [&](size_t at) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value = value << 8 | cuesheet[at + i];
    return value;
  };
  std::vector<uint8_t> out = copy_of(cuesheet);
  auto write_u64 = [&](size_t at, uint64_t value) {
    for (size_t i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  };
  write_u64(kLeadIn, rescale_position(read_u64(kLeadIn), from, to));
  size_t at = kTracks;
  for (unsigned track = 0; track < cuesheet[kTrackCount]; ++track) {
    if (at + kTrackBytes > cuesheet.size()) return std::nullopt;
    const uint64_t offset = read_u64(at);
    const uint64_t new_offset = rescale_position(offset, from, to);
    write_u64(at, new_offset);
    const unsigned indices = cuesheet[at + kTrackBytes - 1];
    at += kTrackBytes;
    for (unsigned index = 0; index < indices; ++index, at += kIndexBytes) {
      if (at + kIndexBytes > cuesheet.size()) return std::nullopt;
      // Index offsets count from their track's offset; the absolute frame is what is rescaled.
      const uint64_t relative = read_u64(at);
      const uint64_t absolute = relative > kMaxOffset - offset ? kMaxOffset : offset + relative;
      // Subtracting the rounded track offset keeps the sum exact. Halving the rate with offset 101
      // and index 101, the absolute 202 becomes 101 and the offset 51, so 50 is stored; scaling
      // the index alone would give 51 and land one frame late. Rescaling keeps order, so the
      // difference can't go below zero.
      write_u64(at, rescale_position(absolute, from, to) - new_offset);
    }
  }
  return out;
}

// A split mono set succeeds or fails as a whole: if one member fails, the staged files of the
// earlier members are removed. On success the outcome pairs each source with its staged file, and
// the result entry holds the new rate and the first file's frame count.
Result<RewriteOutcome> downsample_file_job(DownsampleContext& context, const DownsampleJob& job,
                                           uint64_t id) {
  const std::string& path = job.path;
  // The atomic fetch_add gives each job its own number even when several run at once; the third of
  // 8 reports 300 / 8 = 37 percent.
  uint64_t n = context.started.fetch_add(1) + 1;
  app::report_search_progress(context.sink, "Downsampling",
                              static_cast<unsigned>(n * 100 / std::max<uint64_t>(context.total, 1)),
                              is_valid_utf8(path) ? path : "");
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return fail("{}: file not found", path);
  if (job.rate == 0) return fail("{}: Can't resample to 0 Hz", path);

  std::vector<fs::path> files;
  if (auto members = split::monoset_siblings(path))
    files = *members;
  else
    files.push_back(path);

  RewriteOutcome outcome{id, {}};
  uint64_t first_frames = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path& file = files[i];
    fs::path staged = staging_path(file);
    uint32_t old_rate = 0;
    auto frames =
        app::run_file_job(file.string(), [&] { return downsample_one(file, job.rate, staged, old_rate); });
    if (!frames) {
      // The failing member isn't in this list; downsample_one removes its staged file itself.
      for (const StagedFile& done : outcome.staged) {
        std::error_code ignored;
        fs::remove(done.staged, ignored);
      }
      return fail("{}: {}{}", file.string(), frames.error().message,
                  files.size() >= 2 ? " (split set left as it was)" : "");
    }
    outcome.staged.push_back({file.string(), staged});
    logging::logger("velmara_lib::database")
        .info("Downsampled {}: {} → {} Hz", file.string(), old_rate, job.rate);
    if (i == 0) first_frames = *frames;
  }
  {
    std::lock_guard hold(context.results_lock);
    context.results[id] = {job.rate, first_frames};
  }
  return outcome;
}

}  // namespace velmara::codex

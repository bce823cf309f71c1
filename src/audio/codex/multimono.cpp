// Byte-level conversion to mono of WAV and AIFF/AIFC files through their chunk lists.
#include "audio/codex/multimono.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "audio/codex/codecs/sample_convert.h"
#include "audio/codex/codecs/text.h"
#include "audio/codex/file_image.h"
#include "audio/codex/multimono_meter.h"
#include "audio/codex/rewriting.h"
#include "audio/codex/staging.h"

namespace velmara::codex {

namespace {

constexpr uint64_t kMeterPieceFrames = 4096;
constexpr uint64_t kReadPieceBytes = uint64_t{1} << 20;

// The interleaved samples of one sample chunk, read by byte offset: from memory, or with pread
// from the file when one is given, so a bulk pass reuses one buffer instead of holding the file.
struct StoredSampleRange {
  std::span<const uint8_t> samples;
  FileRanges* file = nullptr;
  uint64_t file_offset = 0;  // of samples[0] in the file

  Result<std::span<const uint8_t>> read(uint64_t offset, uint64_t count) const {
    if (!file) return samples.subspan(offset, count);
    return file->read(file_offset + offset, count);
  }
};

// Whole frames per bulk read: about a megabyte, a multiple of the meter's pieces.
uint64_t read_piece_frames(uint64_t frame_bytes) {
  return std::max<uint64_t>(kReadPieceBytes / frame_bytes / kMeterPieceFrames, 1) * kMeterPieceFrames;
}

// One sample chunk's interleaved frames, checked; its kept channel has size() bytes.
struct SampleChunk {
  StoredSampleRange source;
  uint16_t channels = 0;
  SampleLayout layout;
  uint32_t sample_rate = 0;
  uint64_t frames = 0;
  uint64_t frame_bytes = 0;
  uint64_t width = 0;  // bytes per stored sample

  uint64_t size() const { return frames * width; }
};

Result<SampleChunk> sample_chunk(const StoredSampleRange& source, uint16_t channels,
                                 const SampleLayout& layout, uint64_t frames, uint32_t sample_rate) {
  const uint64_t b = layout.sample_bytes();
  const uint64_t frame_bytes = b * channels;
  if (frame_bytes == 0) return fail_text("Unsupported channel layout (0 channels)");
  if (auto rate = check_sample_rate(sample_rate); !rate) return tl::unexpected(rate.error());
  frames = std::min<uint64_t>(frames, source.samples.size() / frame_bytes);
  return SampleChunk{source, channels, layout, sample_rate, frames, frame_bytes, b};
}

// The stored bytes of `channel` in `count` frames at `from`, to `to`.
void copy_channel(const SampleChunk& chunk, const uint8_t* from, uint64_t channel, uint64_t count,
                  uint8_t* to) {
  from += channel * chunk.width;
  const uint64_t stride = chunk.frame_bytes;
  // A fixed sample width makes each copy one load and one store; a fixed two-channel stride
  // lets the compiler copy several frames at once.
  auto copy_each = [&]<size_t fixed>() {
    if (chunk.channels == 2) {
      for (uint64_t frame = 0; frame < count; ++frame)
        std::memcpy(to + frame * fixed, from + frame * 2 * fixed, fixed);
      return;
    }
    for (uint64_t frame = 0; frame < count; ++frame)
      std::memcpy(to + frame * fixed, from + frame * stride, fixed);
  };
  switch (chunk.width) {
    case 1:
      copy_each.template operator()<1>();
      break;
    case 2:
      copy_each.template operator()<2>();
      break;
    case 3:
      copy_each.template operator()<3>();
      break;
    case 4:
      copy_each.template operator()<4>();
      break;
    case 8:
      copy_each.template operator()<8>();
      break;
    default:
      for (uint64_t frame = 0; frame < count; ++frame)
        std::copy_n(from + frame * stride, chunk.width, to + frame * chunk.width);
  }
}

// The layouts the codecs' bulk conversion takes, described for it: integers of 1 to 4 bytes and
// 32-bit floats. It gives each sample the float decode_sample narrows to.
std::optional<StoredSamples> bulk_layout(const SampleChunk& chunk, std::span<const uint8_t> bytes) {
  const SampleLayout& layout = chunk.layout;
  const bool is_float = layout.kind == SampleKind::Float32;
  if (!is_float && !(layout.kind == SampleKind::Integer && chunk.width >= 1 && chunk.width <= 4))
    return std::nullopt;
  return StoredSamples{bytes,
                       chunk.channels,
                       static_cast<uint16_t>(8 * chunk.width),
                       !layout.little_endian,
                       layout.unsigned_8bit,
                       is_float};
}

// Feeds whole frames to the meter: 16-bit integers as they are stored, the other common layouts
// converted in bulk, and the rest decoded sample by sample in pieces of 4096 frames.
void feed_meter(DualMonoMeter& meter, const SampleChunk& chunk, std::span<const uint8_t> bytes,
                std::vector<float>& piece) {
  const SampleLayout& layout = chunk.layout;
  if (layout.kind == SampleKind::Integer && !layout.unsigned_8bit && chunk.width == 2)
    return meter.feed_pcm16(bytes, !layout.little_endian);
  if (auto stored = bulk_layout(chunk, bytes)) return meter.push_block(samples_to_float(*stored));
  const uint64_t frames = bytes.size() / chunk.frame_bytes;
  for (uint64_t first = 0; first < frames && !meter.stopped_early(); first += kMeterPieceFrames) {
    const uint64_t count = std::min(kMeterPieceFrames, frames - first);
    const uint8_t* at = bytes.data() + first * chunk.frame_bytes;
    const uint64_t values = count * chunk.channels;
    piece.resize(values);
    for (uint64_t i = 0; i < values; ++i)
      piece[i] = static_cast<float>(
          decode_sample(layout, std::span<const uint8_t>(at + i * chunk.width, chunk.width)));
    meter.feed(piece);
  }
}

// The chunk's kept channel, appended to `out` (where it starts at `offset`) in one pass over the
// samples: channel 0 is appended while the frames are measured, and overwritten with channel 1
// when that is the one to keep (channel 0 entirely silent). A refusal leaves the appended bytes
// for the caller to discard.
Result<void> append_kept_channel(const SampleChunk& chunk, PieceSink& out, uint64_t offset) {
  DualMonoMeter meter(chunk.channels, chunk.sample_rate);
  std::vector<float> floats;
  std::vector<uint8_t> kept;
  const uint64_t piece_frames = read_piece_frames(chunk.frame_bytes);
  // Frames [first, frames) of `channel`, appended or written over what was appended.
  auto put_channel = [&](uint64_t first, uint64_t channel, bool overwrite) -> Result<void> {
    for (; first < chunk.frames; first += piece_frames) {
      const uint64_t count = std::min(piece_frames, chunk.frames - first);
      auto bytes = chunk.source.read(first * chunk.frame_bytes, count * chunk.frame_bytes);
      if (!bytes) return tl::unexpected(bytes.error());
      kept.resize(count * chunk.width);
      copy_channel(chunk, bytes->data(), channel, count, kept.data());
      auto done = overwrite ? out.overwrite(offset + first * chunk.width, kept) : out.append(kept);
      if (!done) return done;
    }
    return {};
  };

  uint64_t appended = 0;  // frames
  while (appended < chunk.frames) {
    const uint64_t count = std::min(piece_frames, chunk.frames - appended);
    auto bytes = chunk.source.read(appended * chunk.frame_bytes, count * chunk.frame_bytes);
    if (!bytes) return tl::unexpected(bytes.error());
    // Each meter piece is copied right after it is measured, while it is still in the cache.
    kept.resize(count * chunk.width);
    for (uint64_t first = 0; first < count && !meter.stopped_early(); first += kMeterPieceFrames) {
      const uint64_t frames = std::min(kMeterPieceFrames, count - first);
      const uint8_t* at = bytes->data() + first * chunk.frame_bytes;
      feed_meter(meter, chunk, std::span<const uint8_t>(at, frames * chunk.frame_bytes), floats);
      copy_channel(chunk, at, 0, frames, kept.data() + first * chunk.width);
    }
    if (meter.stopped_early()) break;  // nothing more is measured
    if (auto done = out.append(kept); !done) return done;
    appended += count;
  }
  DualMonoMeasure measure = std::move(meter).finish();
  if (!passes_dual_mono_rule(measure)) return fail_text(refusal_text(measure.worst_residual_db));
  if (auto rest = put_channel(appended, 0, false); !rest) return rest;
  if (measure.keep_channel == 0) return {};
  return put_channel(0, measure.keep_channel, true);
}

// A chunk of the one-channel file: its bytes, then for a sample chunk the kept channel.
struct MonoChunk {
  OutChunk head;
  std::optional<SampleChunk> samples;
  uint64_t size() const { return head.bytes().size() + (samples ? samples->size() : 0); }
};

struct MonoForm {
  ChunkId form_id{};
  ChunkId form_type{};
  bool big_endian = false;
  std::vector<MonoChunk> chunks;
};

// The same bytes write_form gives for the chunks, with every sample chunk measured and its kept
// channel copied out in pieces; a refusal ends the writing.
Result<void> write_mono_form(const MonoForm& form, PieceSink& out) {
  uint64_t body = 0;
  for (const MonoChunk& chunk : form.chunks) body += 8 + chunk.size() + (chunk.size() & 1);
  std::vector<uint8_t> header(form.form_id.begin(), form.form_id.end());
  put_u32(header, static_cast<uint32_t>(body + 4), form.big_endian);
  header.insert(header.end(), form.form_type.begin(), form.form_type.end());
  uint64_t position = 0;
  for (const MonoChunk& chunk : form.chunks) {
    header.insert(header.end(), chunk.head.id.begin(), chunk.head.id.end());
    put_u32(header, static_cast<uint32_t>(chunk.size()), form.big_endian);
    std::span<const uint8_t> bytes = chunk.head.bytes();
    header.insert(header.end(), bytes.begin(), bytes.end());
    if (chunk.samples) {
      if (auto done = out.append(header); !done) return done;
      position += header.size();
      header.clear();
      if (auto kept = append_kept_channel(*chunk.samples, out, position); !kept) return kept;
      position += chunk.samples->size();
    }
    if (chunk.size() & 1) header.push_back(0);
  }
  return out.append(header);
}

// Bytes kept in memory, for the conversions that give the whole file.
class MemorySink final : public PieceSink {
 public:
  Result<void> append(std::span<const uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Result<void> overwrite(uint64_t offset, std::span<const uint8_t> bytes) override {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<ptrdiff_t>(offset));
    return {};
  }
  std::vector<uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

Result<MonoForm> plan_wav_mono(std::span<const uint8_t> file, FileRanges* ranges) {
  auto wave = open_wave_chunks(file);
  if (!wave) return tl::unexpected(wave.error());
  auto format = read_wav_layout(wave->format->data, 2);
  if (!format) return tl::unexpected(format.error());
  const uint16_t first_tag = read_u16(wave->format->data, 0, false);
  const auto b = static_cast<uint32_t>(format->layout.bytes);

  MonoForm form{chunk_id("RIFF"), chunk_id("WAVE"), false, {}};
  bool any_data = false;
  for (const ChunkRef& chunk : wave->chunks) {
    if (chunk.id == chunk_id("data")) {
      any_data = true;
      uint64_t frames = chunk.data.size() / format->frame_bytes;
      StoredSampleRange source{chunk.data, ranges, static_cast<uint64_t>(chunk.data.data() - file.data())};
      auto samples = sample_chunk(source, format->channels, format->layout, frames, format->sample_rate);
      if (!samples) return tl::unexpected(samples.error());
      form.chunks.push_back({{chunk.id, std::span<const uint8_t>{}}, *samples});
    } else if (chunk.id == chunk_id("fmt ")) {
      std::vector<uint8_t> fmt(chunk.data.begin(), chunk.data.end());
      if (fmt.size() >= 14) {
        fmt[2] = 1;
        fmt[3] = 0;
        set_u32(fmt, 8, b * format->sample_rate, false);
        fmt[12] = static_cast<uint8_t>(b & 0xFF);
        fmt[13] = static_cast<uint8_t>(b >> 8);
      }
      if (first_tag == 0xFFFE && fmt.size() >= 24) set_u32(fmt, 20, 4, false);
      form.chunks.push_back({{chunk.id, std::move(fmt)}, std::nullopt});
    } else {
      form.chunks.push_back({{chunk.id, chunk.data}, std::nullopt});
    }
  }
  if (!any_data) return fail_text("Missing data chunk");
  return form;
}

Result<MonoForm> plan_aiff_mono(std::span<const uint8_t> file, FileRanges* ranges) {
  auto aiff = open_aiff_chunks(file);
  if (!aiff) return tl::unexpected(aiff.error());
  auto format = read_aiff_layout(aiff->format->data, aiff->is_aifc(), 2);
  if (!format) return tl::unexpected(format.error());

  MonoForm form{chunk_id("FORM"), aiff->form_type, true, {}};
  bool any_sound = false;
  for (const ChunkRef& chunk : aiff->chunks) {
    if (chunk.id == chunk_id("COMM")) {
      std::vector<uint8_t> data(chunk.data.begin(), chunk.data.end());
      if (data.size() >= 2) {
        data[0] = 0;
        data[1] = 1;
      }
      form.chunks.push_back({{chunk.id, std::move(data)}, std::nullopt});
    } else if (chunk.id == chunk_id("SSND")) {
      any_sound = true;
      auto sound = aiff_sound_data(chunk.data, *format);
      if (!sound) return tl::unexpected(sound.error());
      StoredSampleRange source{sound->samples, ranges,
                               static_cast<uint64_t>(sound->samples.data() - file.data())};
      auto samples =
          sample_chunk(source, format->channels, format->layout, sound->frames, format->sample_rate);
      if (!samples) return tl::unexpected(samples.error());
      form.chunks.push_back({{chunk.id, sound->header}, *samples});
    } else {
      form.chunks.push_back({{chunk.id, chunk.data}, std::nullopt});
    }
  }
  if (!any_sound) return fail_text("Missing SSND chunk");
  return form;
}

Result<std::vector<uint8_t>> form_bytes(const Result<MonoForm>& form) {
  if (!form) return tl::unexpected(form.error());
  MemorySink out;
  if (auto written = write_mono_form(*form, out); !written) return tl::unexpected(written.error());
  return std::move(out).take();
}

}  // namespace

std::string refusal_text(double worst_residual_db) {
  return fmt::format("Channels are not identical (difference {:.1f} dB, limit {:.1f} dB); refusing to strip",
                     worst_residual_db, kDualMonoLimitDb);
}

Result<std::vector<uint8_t>> strip_sample_data(std::span<const uint8_t> samples, uint16_t channels,
                                               const SampleLayout& layout, uint64_t frames,
                                               uint32_t sample_rate) {
  auto chunk = sample_chunk({samples}, channels, layout, frames, sample_rate);
  if (!chunk) return tl::unexpected(chunk.error());
  MemorySink out;
  if (auto kept = append_kept_channel(*chunk, out, 0); !kept) return tl::unexpected(kept.error());
  return std::move(out).take();
}

Result<std::vector<uint8_t>> convert_wav_to_mono(std::span<const uint8_t> file) {
  return form_bytes(plan_wav_mono(file, nullptr));
}

Result<std::vector<uint8_t>> convert_aiff_to_mono(std::span<const uint8_t> file) {
  return form_bytes(plan_aiff_mono(file, nullptr));
}

Result<void> write_mono_to_path(const std::filesystem::path& source, bool is_aiff,
                                const std::filesystem::path& path) {
  // The image serves the chunk walk; the bulk sample passes read through the file's ranges.
  auto image = FileImage::open(source);
  if (!image) return tl::unexpected(image.error());
  auto ranges = FileRanges::open(source);
  if (!ranges) return tl::unexpected(ranges.error());
  if (ranges->size() != image->bytes().size()) return fail_text("the file changed while it was read");
  auto form = is_aiff ? plan_aiff_mono(image->bytes(), &*ranges) : plan_wav_mono(image->bytes(), &*ranges);
  if (!form) return tl::unexpected(form.error());
  return write_pieces_to_path(path, [&](PieceSink& out) { return write_mono_form(*form, out); });
}

}  // namespace velmara::codex

// Byte-level conversion to mono of WAV and AIFF/AIFC files through their chunk lists.
#include "audio/rewrite/multimono.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "audio/codecs/file_image.h"
#include "audio/codecs/sample_convert.h"
#include "audio/codecs/staging.h"
#include "audio/codecs/text.h"
#include "audio/dual_mono/multimono_meter.h"
#include "audio/rewrite/rewriting.h"

namespace velmara::rewrite {

namespace {

constexpr uint64_t kMeterPieceFrames = 4096;
constexpr uint64_t kReadPieceBytes = uint64_t{1} << 20;

// The interleaved samples of one sample chunk, read by byte offset into a reused buffer, so a
// bulk pass never holds the file.
struct StoredSampleRange {
  const codecs::ByteSource* source = nullptr;
  uint64_t offset = 0;  // of the first sample in the source
  uint64_t size = 0;

  Result<std::span<const uint8_t>> read(uint64_t at, uint64_t count, std::vector<uint8_t>& buffer) const {
    buffer.resize(count);
    if (auto read = source->read_exact(offset + at, buffer.data(), count); !read)
      return tl::unexpected(read.error());
    return std::span<const uint8_t>(buffer);
  }
};

// Frames per meter piece: kMeterPieceFrames, fewer when that many frames would pass a megabyte
// (a file of thousands of channels), at least one.
uint64_t meter_piece_frames(uint64_t frame_bytes) {
  return std::clamp<uint64_t>(kReadPieceBytes / frame_bytes, 1, kMeterPieceFrames);
}

// Whole frames per bulk read: about a megabyte, a multiple of the meter's pieces.
uint64_t read_piece_frames(uint64_t frame_bytes) {
  const uint64_t meter_piece = meter_piece_frames(frame_bytes);
  return std::max<uint64_t>(kReadPieceBytes / frame_bytes / meter_piece, 1) * meter_piece;
}

// One sample chunk's interleaved frames, checked; its kept channel has size() bytes.
struct SampleChunk {
  StoredSampleRange source;
  uint16_t channels = 0;
  codecs::SampleLayout layout;
  uint32_t sample_rate = 0;
  uint64_t frames = 0;
  uint64_t frame_bytes = 0;
  uint64_t width = 0;  // bytes per stored sample

  uint64_t size() const { return frames * width; }
};

Result<SampleChunk> sample_chunk(const StoredSampleRange& source, uint16_t channels,
                                 const codecs::SampleLayout& layout, uint64_t frames, uint32_t sample_rate) {
  const uint64_t b = layout.sample_bytes();
  const uint64_t frame_bytes = b * channels;
  if (frame_bytes == 0) return fail_text("Unsupported channel layout (0 channels)");
  if (auto rate = check_sample_rate(sample_rate); !rate) return tl::unexpected(rate.error());
  frames = std::min<uint64_t>(frames, source.size / frame_bytes);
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
std::optional<codecs::StoredSamples> bulk_layout(const SampleChunk& chunk, std::span<const uint8_t> bytes) {
  const codecs::SampleLayout& layout = chunk.layout;
  const bool is_float = layout.kind == codecs::SampleKind::Float32;
  if (!is_float && !(layout.kind == codecs::SampleKind::Integer && chunk.width >= 1 && chunk.width <= 4))
    return std::nullopt;
  return codecs::StoredSamples{bytes,
                               chunk.channels,
                               static_cast<uint16_t>(8 * chunk.width),
                               !layout.little_endian,
                               layout.unsigned_8bit,
                               is_float};
}

// Feeds whole frames to the meter: 16-bit integers as they are stored, the other common layouts
// converted in bulk, and the rest decoded sample by sample in the meter's pieces.
void feed_meter(dual_mono::DualMonoMeter& meter, const SampleChunk& chunk, std::span<const uint8_t> bytes,
                std::vector<float>& piece) {
  const codecs::SampleLayout& layout = chunk.layout;
  if (layout.kind == codecs::SampleKind::Integer && !layout.unsigned_8bit && chunk.width == 2)
    return meter.feed_pcm16(bytes, !layout.little_endian);
  if (auto stored = bulk_layout(chunk, bytes)) return meter.push_block(codecs::samples_to_float(*stored));
  const uint64_t frames = bytes.size() / chunk.frame_bytes;
  const uint64_t meter_piece = meter_piece_frames(chunk.frame_bytes);
  for (uint64_t first = 0; first < frames && !meter.stopped_early(); first += meter_piece) {
    const uint64_t count = std::min(meter_piece, frames - first);
    const uint8_t* at = bytes.data() + first * chunk.frame_bytes;
    const uint64_t values = count * chunk.channels;
    piece.resize(values);
    for (uint64_t i = 0; i < values; ++i)
      piece[i] = static_cast<float>(
          codecs::decode_sample(layout, std::span<const uint8_t>(at + i * chunk.width, chunk.width)));
    meter.feed(piece);
  }
}

// The chunk's kept channel, appended to `out` (where it starts at `offset`) in one pass over the
// samples: channel 0 is appended while the frames are measured, and overwritten with channel 1
// when that is the one to keep (channel 0 entirely silent). A refusal leaves the appended bytes
// for the caller to discard.
Result<void> append_kept_channel(const SampleChunk& chunk, codecs::PieceSink& out, uint64_t offset) {
  dual_mono::DualMonoMeter meter(chunk.channels, chunk.sample_rate);
  std::vector<float> floats;
  std::vector<uint8_t> kept;
  std::vector<uint8_t> raw;
  const uint64_t piece_frames = read_piece_frames(chunk.frame_bytes);
  const uint64_t meter_piece = meter_piece_frames(chunk.frame_bytes);
  // Frames [first, frames) of `channel`, appended or written over what was appended.
  auto put_channel = [&](uint64_t first, uint64_t channel, bool overwrite) -> Result<void> {
    for (; first < chunk.frames; first += piece_frames) {
      const uint64_t count = std::min(piece_frames, chunk.frames - first);
      auto bytes = chunk.source.read(first * chunk.frame_bytes, count * chunk.frame_bytes, raw);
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
    auto bytes = chunk.source.read(appended * chunk.frame_bytes, count * chunk.frame_bytes, raw);
    if (!bytes) return tl::unexpected(bytes.error());
    // Each meter piece is copied right after it is measured, while it is still in the cache.
    kept.resize(count * chunk.width);
    for (uint64_t first = 0; first < count && !meter.stopped_early(); first += meter_piece) {
      const uint64_t frames = std::min(meter_piece, count - first);
      const uint8_t* at = bytes->data() + first * chunk.frame_bytes;
      feed_meter(meter, chunk, std::span<const uint8_t>(at, frames * chunk.frame_bytes), floats);
      copy_channel(chunk, at, 0, frames, kept.data() + first * chunk.width);
    }
    if (meter.stopped_early()) break;  // nothing more is measured
    if (auto done = out.append(kept); !done) return done;
    appended += count;
  }
  dual_mono::DualMonoMeasure measure = std::move(meter).finish();
  if (!dual_mono::passes_dual_mono_rule(measure)) return fail_text(refusal_text(measure.worst_residual_db));
  if (auto rest = put_channel(appended, 0, false); !rest) return rest;
  if (measure.keep_channel == 0) return {};
  return put_channel(0, measure.keep_channel, true);
}

// The sample chunk of the one-channel file: the bytes before the samples as they were, then the
// kept channel, measured and copied out in pieces; a refusal ends the writing.
FormChunk mono_chunk(const codecs::ByteSource& file, codecs::ChunkId id, uint64_t header_at, uint64_t header,
                     const SampleChunk& samples) {
  return {id, header + samples.size(),
          [&file, header_at, header, samples](codecs::PieceSink& out, uint64_t at) {
            auto copied = read_in_pieces(file, header_at, header,
                                         [&](std::span<const uint8_t> piece) { return out.append(piece); });
            if (!copied) return copied;
            return append_kept_channel(samples, out, at + header);
          }};
}

struct MonoForm {
  codecs::ChunkId form_id{};
  codecs::ChunkId form_type{};
  bool big_endian = false;
  std::vector<FormChunk> chunks;
};

Result<MonoForm> plan_wav_mono(const codecs::ByteSource& file) {
  auto wave = read_wave_spans(file);
  if (!wave) return tl::unexpected(wave.error());
  auto format = codecs::read_wav_layout(wave->format_body, 2);
  if (!format) return tl::unexpected(format.error());
  const uint16_t first_tag = codecs::read_u16(wave->format_body, 0, false);
  const auto b = static_cast<uint32_t>(format->layout.bytes);

  MonoForm form{codecs::chunk_id("RIFF"), codecs::chunk_id("WAVE"), false, {}};
  bool any_data = false;
  for (const ChunkSpan& chunk : wave->chunks) {
    if (chunk.id == codecs::chunk_id("data")) {
      any_data = true;
      uint64_t frames = chunk.size / format->frame_bytes;
      StoredSampleRange source{&file, chunk.offset, chunk.size};
      auto samples = sample_chunk(source, format->channels, format->layout, frames, format->sample_rate);
      if (!samples) return tl::unexpected(samples.error());
      form.chunks.push_back(mono_chunk(file, chunk.id, chunk.offset, 0, *samples));
    } else if (chunk.id == codecs::chunk_id("fmt ")) {
      auto fmt = read_chunk_body(file, chunk);
      if (!fmt) return tl::unexpected(fmt.error());
      if (fmt->size() >= 14) {
        (*fmt)[2] = 1;
        (*fmt)[3] = 0;
        codecs::set_u32(*fmt, 8, b * format->sample_rate, false);
        (*fmt)[12] = static_cast<uint8_t>(b & 0xFF);
        (*fmt)[13] = static_cast<uint8_t>(b >> 8);
      }
      if (first_tag == 0xFFFE && fmt->size() >= 24) codecs::set_u32(*fmt, 20, 4, false);
      form.chunks.push_back(bytes_chunk(chunk.id, std::move(*fmt)));
    } else {
      form.chunks.push_back(copied_chunk(file, chunk));
    }
  }
  if (!any_data) return fail_text("Missing data chunk");
  return form;
}

Result<MonoForm> plan_aiff_mono(const codecs::ByteSource& file) {
  auto aiff = read_aiff_spans(file);
  if (!aiff) return tl::unexpected(aiff.error());
  auto format = codecs::read_aiff_layout(aiff->format_body, aiff->is_aifc(), 2);
  if (!format) return tl::unexpected(format.error());

  MonoForm form{codecs::chunk_id("FORM"), aiff->form_type, true, {}};
  bool any_sound = false;
  for (const ChunkSpan& chunk : aiff->chunks) {
    if (chunk.id == codecs::chunk_id("COMM")) {
      auto data = read_chunk_body(file, chunk);
      if (!data) return tl::unexpected(data.error());
      if (data->size() >= 2) {
        (*data)[0] = 0;
        (*data)[1] = 1;
      }
      form.chunks.push_back(bytes_chunk(chunk.id, std::move(*data)));
    } else if (chunk.id == codecs::chunk_id("SSND")) {
      any_sound = true;
      auto sound = aiff_sound(file, chunk, *format);
      if (!sound) return tl::unexpected(sound.error());
      StoredSampleRange source{&file, sound->samples_at(), chunk.size - sound->header};
      auto samples =
          sample_chunk(source, format->channels, format->layout, sound->frames, format->sample_rate);
      if (!samples) return tl::unexpected(samples.error());
      form.chunks.push_back(mono_chunk(file, chunk.id, chunk.offset, sound->header, *samples));
    } else {
      form.chunks.push_back(copied_chunk(file, chunk));
    }
  }
  if (!any_sound) return fail_text("Missing SSND chunk");
  return form;
}

Result<void> write_mono_form(const MonoForm& form, codecs::PieceSink& out) {
  return write_form_pieces(form.form_id, form.form_type, form.chunks, form.big_endian, out);
}

Result<std::vector<uint8_t>> form_bytes(const Result<MonoForm>& form) {
  if (!form) return tl::unexpected(form.error());
  codecs::MemorySink out;
  if (auto written = write_mono_form(*form, out); !written) return tl::unexpected(written.error());
  return std::move(out).take();
}

}  // namespace

std::string refusal_text(double worst_residual_db) {
  return fmt::format("Channels are not identical (difference {:.1f} dB, limit {:.1f} dB); refusing to strip",
                     worst_residual_db, dual_mono::kDualMonoLimitDb);
}

Result<std::vector<uint8_t>> strip_sample_data(std::span<const uint8_t> samples, uint16_t channels,
                                               const codecs::SampleLayout& layout, uint64_t frames,
                                               uint32_t sample_rate) {
  const codecs::ByteSource bytes(samples);
  auto chunk = sample_chunk({&bytes, 0, samples.size()}, channels, layout, frames, sample_rate);
  if (!chunk) return tl::unexpected(chunk.error());
  codecs::MemorySink out;
  if (auto kept = append_kept_channel(*chunk, out, 0); !kept) return tl::unexpected(kept.error());
  return std::move(out).take();
}

Result<std::vector<uint8_t>> convert_wav_to_mono(std::span<const uint8_t> file) {
  const codecs::ByteSource bytes(file);
  return form_bytes(plan_wav_mono(bytes));
}

Result<std::vector<uint8_t>> convert_aiff_to_mono(std::span<const uint8_t> file) {
  const codecs::ByteSource bytes(file);
  return form_bytes(plan_aiff_mono(bytes));
}

Result<void> write_mono_to_path(const std::filesystem::path& source, bool is_aiff,
                                const std::filesystem::path& path) {
  auto watch = codecs::SourceWatch::open(source);
  if (!watch) return tl::unexpected(watch.error());
  auto form = is_aiff ? plan_aiff_mono(watch->bytes()) : plan_wav_mono(watch->bytes());
  if (!form) return watch->vouch<void>(tl::unexpected(form.error()));
  return watch->vouch(codecs::write_pieces_to_path(path, [&](codecs::PieceSink& out) -> Result<void> {
    if (auto written = write_mono_form(*form, out); !written) return written;
    return watch->check();
  }));
}

}  // namespace velmara::rewrite

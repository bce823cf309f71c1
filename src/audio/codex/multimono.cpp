// Byte-level conversion to mono of WAV and AIFF/AIFC files through their chunk lists.
#include "audio/codex/multimono.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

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
// from the file when one is given, so a bulk pass reuses one buffer instead of touching every page
// of a fresh mapping.
struct SampleSource {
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

// The measured channel to keep; its stored bytes are copied out on demand, so the output never
// has to be held whole.
struct KeptChannel {
  SampleSource source;
  uint64_t channel_offset = 0;  // bytes into each frame
  uint64_t frames = 0;
  uint64_t frame_bytes = 0;
  uint64_t width = 0;  // bytes per stored sample

  uint64_t size() const { return frames * width; }

  // Frames [start, start + count) of the kept channel to `to`.
  Result<void> copy(uint64_t start, uint64_t count, uint8_t* to) const {
    auto piece = source.read(start * frame_bytes, count * frame_bytes);
    if (!piece) return tl::unexpected(piece.error());
    const uint8_t* from = piece->data() + channel_offset;
    const uint64_t stride = frame_bytes;
    // A fixed sample width makes each copy one load and one store.
    auto copy_each = [&]<size_t fixed>() {
      for (uint64_t frame = 0; frame < count; ++frame)
        std::memcpy(to + frame * fixed, from + frame * stride, fixed);
    };
    switch (width) {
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
          std::copy_n(from + frame * stride, width, to + frame * width);
    }
    return {};
  }
};

Result<KeptChannel> measure_kept_channel(const SampleSource& source, uint16_t channels,
                                         const SampleLayout& layout, uint64_t frames, uint32_t sample_rate) {
  const uint64_t b = layout.sample_bytes();
  const uint64_t frame_bytes = b * channels;
  if (frame_bytes == 0) return fail_text("Unsupported channel layout (0 channels)");
  if (auto rate = check_sample_rate(sample_rate); !rate) return tl::unexpected(rate.error());
  frames = std::min<uint64_t>(frames, source.samples.size() / frame_bytes);

  DualMonoMeter meter(channels, sample_rate);
  std::vector<float> piece;
  // The common 16-bit little-endian layout is read directly (the same value decode_sample gives).
  const bool pcm16 =
      layout.kind == SampleKind::Integer && layout.little_endian && !layout.unsigned_8bit && b == 2;
  const uint64_t read_frames = read_piece_frames(frame_bytes);
  for (uint64_t block = 0; block < frames && !meter.stopped_early(); block += read_frames) {
    const uint64_t block_frames = std::min(read_frames, frames - block);
    auto bytes = source.read(block * frame_bytes, block_frames * frame_bytes);
    if (!bytes) return tl::unexpected(bytes.error());
    for (uint64_t first = 0; first < block_frames && !meter.stopped_early(); first += kMeterPieceFrames) {
      const uint64_t count = std::min(kMeterPieceFrames, block_frames - first);
      const uint8_t* at = bytes->data() + first * frame_bytes;
      const uint64_t values = count * channels;
      piece.resize(values);
      if (pcm16) {
        for (uint64_t i = 0; i < values; ++i)
          piece[i] =
              static_cast<float>(static_cast<int16_t>(at[2 * i] | at[2 * i + 1] << 8)) * (1.0f / 32768.0f);
      } else {
        for (uint64_t i = 0; i < values; ++i)
          piece[i] = static_cast<float>(decode_sample(layout, std::span<const uint8_t>(at + i * b, b)));
      }
      meter.feed(piece);
    }
  }
  DualMonoMeasure measure = std::move(meter).finish();
  if (!passes_dual_mono_rule(measure)) return fail_text(refusal_text(measure.worst_residual_db));
  return KeptChannel{source, measure.keep_channel * b, frames, frame_bytes, b};
}

// A chunk of the one-channel file: its bytes, then for a sample chunk the kept channel.
struct MonoChunk {
  OutChunk head;
  std::optional<KeptChannel> kept;
  uint64_t size() const { return head.bytes().size() + (kept ? kept->size() : 0); }
};

struct MonoForm {
  ChunkId form_id{};
  ChunkId form_type{};
  bool big_endian = false;
  std::vector<MonoChunk> chunks;
};

// The same bytes write_form gives for the chunks, with every kept channel copied out in pieces.
Result<void> write_mono_form(const MonoForm& form, const PieceSink& put) {
  uint64_t body = 0;
  for (const MonoChunk& chunk : form.chunks) body += 8 + chunk.size() + (chunk.size() & 1);
  std::vector<uint8_t> header(form.form_id.begin(), form.form_id.end());
  put_u32(header, static_cast<uint32_t>(body + 4), form.big_endian);
  header.insert(header.end(), form.form_type.begin(), form.form_type.end());
  std::vector<uint8_t> buffer;
  for (const MonoChunk& chunk : form.chunks) {
    header.insert(header.end(), chunk.head.id.begin(), chunk.head.id.end());
    put_u32(header, static_cast<uint32_t>(chunk.size()), form.big_endian);
    std::span<const uint8_t> bytes = chunk.head.bytes();
    header.insert(header.end(), bytes.begin(), bytes.end());
    if (chunk.kept) {
      if (auto done = put(header); !done) return done;
      header.clear();
      const KeptChannel& kept = *chunk.kept;
      const uint64_t piece_frames = read_piece_frames(kept.frame_bytes);
      for (uint64_t start = 0; start < kept.frames; start += piece_frames) {
        const uint64_t count = std::min(piece_frames, kept.frames - start);
        buffer.resize(count * kept.width);
        if (auto copied = kept.copy(start, count, buffer.data()); !copied) return copied;
        if (auto done = put(buffer); !done) return done;
      }
    }
    if (chunk.size() & 1) header.push_back(0);
  }
  return put(header);
}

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
      SampleSource source{chunk.data, ranges, static_cast<uint64_t>(chunk.data.data() - file.data())};
      auto kept = measure_kept_channel(source, format->channels, format->layout, frames, format->sample_rate);
      if (!kept) return tl::unexpected(kept.error());
      form.chunks.push_back({{chunk.id, std::span<const uint8_t>{}}, *kept});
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
      SampleSource source{sound->samples, ranges, static_cast<uint64_t>(sound->samples.data() - file.data())};
      auto kept =
          measure_kept_channel(source, format->channels, format->layout, sound->frames, format->sample_rate);
      if (!kept) return tl::unexpected(kept.error());
      form.chunks.push_back({{chunk.id, sound->header}, *kept});
    } else {
      form.chunks.push_back({{chunk.id, chunk.data}, std::nullopt});
    }
  }
  if (!any_sound) return fail_text("Missing SSND chunk");
  return form;
}

Result<std::vector<uint8_t>> form_bytes(const Result<MonoForm>& form) {
  if (!form) return tl::unexpected(form.error());
  std::vector<uint8_t> out;
  auto written = write_mono_form(*form, [&](std::span<const uint8_t> piece) -> Result<void> {
    out.insert(out.end(), piece.begin(), piece.end());
    return {};
  });
  if (!written) return tl::unexpected(written.error());
  return out;
}

}  // namespace

std::string refusal_text(double worst_residual_db) {
  return fmt::format("Channels are not identical (difference {:.1f} dB, limit {:.1f} dB); refusing to strip",
                     worst_residual_db, kDualMonoLimitDb);
}

Result<std::vector<uint8_t>> strip_sample_data(std::span<const uint8_t> samples, uint16_t channels,
                                               const SampleLayout& layout, uint64_t frames,
                                               uint32_t sample_rate) {
  auto kept = measure_kept_channel({samples}, channels, layout, frames, sample_rate);
  if (!kept) return tl::unexpected(kept.error());
  std::vector<uint8_t> out(kept->size());
  if (auto copied = kept->copy(0, kept->frames, out.data()); !copied) return tl::unexpected(copied.error());
  return out;
}

Result<std::vector<uint8_t>> convert_wav_to_mono(std::span<const uint8_t> file) {
  return form_bytes(plan_wav_mono(file, nullptr));
}

Result<std::vector<uint8_t>> convert_aiff_to_mono(std::span<const uint8_t> file) {
  return form_bytes(plan_aiff_mono(file, nullptr));
}

Result<void> write_mono_to_path(const std::filesystem::path& source, bool is_aiff,
                                const std::filesystem::path& path) {
  // The mapping serves the chunk walk; the sample data is read through the file's ranges.
  auto image = FileImage::open(source);
  if (!image) return tl::unexpected(image.error());
  auto ranges = FileRanges::open(source);
  if (!ranges) return tl::unexpected(ranges.error());
  if (ranges->size() != image->bytes().size()) return fail_text("the file changed while it was read");
  auto form = is_aiff ? plan_aiff_mono(image->bytes(), &*ranges) : plan_wav_mono(image->bytes(), &*ranges);
  if (!form) return tl::unexpected(form.error());
  return write_pieces_to_path(path, [&](const PieceSink& put) { return write_mono_form(*form, put); });
}

}  // namespace velmara::codex

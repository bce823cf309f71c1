// Byte-level conversion to mono of WAV and AIFF/AIFC files through their chunk lists.
#include "audio/codex/multimono.h"

#include <fmt/format.h>

#include <algorithm>

#include "audio/codex/codecs/text.h"
#include "audio/codex/multimono_meter.h"
#include "audio/codex/rewriting.h"

namespace velmara::codex {

namespace {

constexpr uint64_t kMeterPieceFrames = 4096;

}  // namespace

std::string refusal_text(double worst_residual_db) {
  return fmt::format("Channels are not identical (difference {:.1f} dB, limit {:.1f} dB); refusing to strip",
                     worst_residual_db, kDualMonoLimitDb);
}

Result<std::vector<uint8_t>> strip_sample_data(std::span<const uint8_t> samples, uint16_t channels,
                                               const SampleLayout& layout, uint64_t frames,
                                               uint32_t sample_rate) {
  const uint64_t b = layout.sample_bytes();
  const uint64_t frame_bytes = b * channels;
  if (frame_bytes == 0) return fail_text("Unsupported channel layout (0 channels)");
  if (auto rate = check_sample_rate(sample_rate); !rate) return tl::unexpected(rate.error());
  frames = std::min<uint64_t>(frames, samples.size() / frame_bytes);

  DualMonoMeter meter(channels, sample_rate);
  std::vector<float> piece;
  // The common 16-bit little-endian layout is read directly (the same value decode_sample gives).
  const bool pcm16 =
      layout.kind == SampleKind::Integer && layout.little_endian && !layout.unsigned_8bit && b == 2;
  for (uint64_t first = 0; first < frames && !meter.stopped_early(); first += kMeterPieceFrames) {
    const uint64_t count = std::min(kMeterPieceFrames, frames - first);
    const uint8_t* at = samples.data() + first * frame_bytes;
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
  DualMonoMeasure measure = std::move(meter).finish();
  if (!passes_dual_mono_rule(measure)) return fail_text(refusal_text(measure.worst_residual_db));

  std::vector<uint8_t> kept(frames * b);
  const uint64_t offset = measure.keep_channel * b;
  for (uint64_t frame = 0; frame < frames; ++frame)
    std::copy_n(samples.data() + frame * frame_bytes + offset, b, kept.data() + frame * b);
  return kept;
}

Result<std::vector<uint8_t>> convert_wav_to_mono(std::span<const uint8_t> file) {
  auto wave = open_wave_chunks(file);
  if (!wave) return tl::unexpected(wave.error());
  auto format = read_wav_layout(wave->format->data, 2);
  if (!format) return tl::unexpected(format.error());
  const uint16_t first_tag = read_u16(wave->format->data, 0, false);
  const auto b = static_cast<uint32_t>(format->layout.bytes);

  std::vector<OutChunk> out;
  bool any_data = false;
  for (const ChunkRef& chunk : wave->chunks) {
    if (chunk.id == chunk_id("data")) {
      any_data = true;
      uint64_t frames = chunk.data.size() / format->frame_bytes;
      auto kept =
          strip_sample_data(chunk.data, format->channels, format->layout, frames, format->sample_rate);
      if (!kept) return tl::unexpected(kept.error());
      out.push_back({chunk.id, std::move(*kept)});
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
      out.push_back({chunk.id, std::move(fmt)});
    } else {
      out.push_back({chunk.id, chunk.data});
    }
  }
  if (!any_data) return fail_text("Missing data chunk");
  return write_form(chunk_id("RIFF"), chunk_id("WAVE"), out, false);
}

Result<std::vector<uint8_t>> convert_aiff_to_mono(std::span<const uint8_t> file) {
  auto form = open_aiff_chunks(file);
  if (!form) return tl::unexpected(form.error());
  auto format = read_aiff_layout(form->format->data, form->is_aifc(), 2);
  if (!format) return tl::unexpected(format.error());

  std::vector<OutChunk> out;
  bool any_sound = false;
  for (const ChunkRef& chunk : form->chunks) {
    if (chunk.id == chunk_id("COMM")) {
      std::vector<uint8_t> data(chunk.data.begin(), chunk.data.end());
      if (data.size() >= 2) {
        data[0] = 0;
        data[1] = 1;
      }
      out.push_back({chunk.id, std::move(data)});
    } else if (chunk.id == chunk_id("SSND")) {
      any_sound = true;
      auto sound = aiff_sound_data(chunk.data, *format);
      if (!sound) return tl::unexpected(sound.error());
      auto kept = strip_sample_data(sound->samples, format->channels, format->layout, sound->frames,
                                    format->sample_rate);
      if (!kept) return tl::unexpected(kept.error());
      std::vector<uint8_t> data(sound->header.begin(), sound->header.end());
      data.insert(data.end(), kept->begin(), kept->end());
      out.push_back({chunk.id, std::move(data)});
    } else {
      out.push_back({chunk.id, chunk.data});
    }
  }
  if (!any_sound) return fail_text("Missing SSND chunk");
  return write_form(chunk_id("FORM"), form->form_type, out, true);
}

}  // namespace velmara::codex

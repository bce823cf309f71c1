// Conversion of dual-mono (and multi-mono) files to one channel. WAV and AIFF are rewritten at
// the byte level: the kept channel's stored samples are copied as they are and every chunk but
// the format chunk and the sample data goes back unchanged. Every conversion measures the file
// again first and refuses one that does not pass the dual-mono rule.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/result.h"
#include "audio/codex/codecs/chunks.h"

namespace velmara::codex {

// Measures interleaved raw samples (pieces of 4096 frames, stopping at the early stop) and gives
// the stored bytes of the kept channel alone, or the refusal text.
Result<std::vector<uint8_t>> strip_sample_data(std::span<const uint8_t> samples, uint16_t channels,
                                               const SampleLayout& layout, uint64_t frames,
                                               uint32_t sample_rate);

Result<std::vector<uint8_t>> convert_wav_to_mono(std::span<const uint8_t> file);
Result<std::vector<uint8_t>> convert_aiff_to_mono(std::span<const uint8_t> file);

// "Channels are not identical (difference {} dB, limit {} dB); refusing to strip".
std::string refusal_text(double worst_residual_db);

}  // namespace velmara::codex

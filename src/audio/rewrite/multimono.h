// Conversion of dual-mono (and multi-mono) files to one channel. WAV and AIFF are rewritten at
// the byte level: the kept channel's stored samples are copied as they are and every chunk but
// the format chunk and the sample data goes back unchanged. Every conversion measures the file
// again, in the same pass that copies the kept channel, and refuses one that does not pass the
// dual-mono rule; what was written before a refusal is discarded with the staged file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "audio/codecs/chunks.h"
#include "core/result.h"

namespace velmara::rewrite {

// Measures interleaved raw samples (pieces of 4096 frames, stopping at the early stop) and gives
// the stored bytes of the kept channel alone, or the refusal text.
Result<std::vector<uint8_t>> strip_sample_data(std::span<const uint8_t> samples, uint16_t channels,
                                               const codecs::SampleLayout& layout, uint64_t frames,
                                               uint32_t sample_rate);

Result<std::vector<uint8_t>> convert_wav_to_mono(std::span<const uint8_t> file);
Result<std::vector<uint8_t>> convert_aiff_to_mono(std::span<const uint8_t> file);

// The same conversion of the file at `source` written straight to `path` through its staging
// file: the samples are read and the kept channel written in pieces, never held whole.
Result<void> write_mono_to_path(const std::filesystem::path& source, bool is_aiff,
                                const std::filesystem::path& path);

// "Channels are not identical (difference {} dB, limit {} dB); refusing to strip".
std::string refusal_text(double worst_residual_db);

}  // namespace velmara::rewrite

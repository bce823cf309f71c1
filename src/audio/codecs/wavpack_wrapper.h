// The source-file header that a WavPack file stores (its "wrapper"): walking a stored RIFF/WAVE
// or FORM/AIFF header into chunks, LIST INFO items, an embedded BWFXML document, and building
// the RIFF/WAVE and FORM/AIFF headers that we store, so that an unpacker restores a playable file.
// Every length is bounded by the bytes present; a damaged wrapper just ends its walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmara::codecs {

enum class WrapperKind { Wav, Aiff, Other };

struct WrapperChunk {
  std::string id;  // four bytes
  std::span<const uint8_t> data;
};

WrapperKind wrapper_kind(std::span<const uint8_t> wrapper);

// Chunks after the 12-byte RIFF/FORM header (little-endian sizes for RIFF, big-endian for FORM),
// odd sizes followed by a pad byte; the walk ends at the first chunk that does not fit.
std::vector<WrapperChunk> wrapper_chunks(std::span<const uint8_t> wrapper);

// Sub-chunks of a LIST chunk body whose list type is "INFO"; empty for any other list.
std::vector<WrapperChunk> list_info_items(std::span<const uint8_t> list);

// The text from the first "<BWFXML>" to the end of the first "</BWFXML>" after it.
std::optional<std::string_view> embedded_bwfxml(std::string_view text);

// The audio a stored header describes.
struct WrapperFormat {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;  // 8, 16, 24 or 32
  bool is_float = false;
  uint64_t frames = 0;
  uint32_t channel_mask = 0;
};

// Metadata chunks of a stored RIFF/WAVE header, each written only when not empty.
struct WavWrapperChunks {
  std::vector<uint8_t> bext;       // 602-byte body
  std::string ixml;                // document text
  std::vector<uint8_t> list_info;  // LIST body: "INFO" and its sub-chunks
};

// "RIFF" size "WAVE", fmt, the metadata chunks, and the data chunk header; the RIFF size counts
// the audio that the unpacker appends, and its pad byte when the audio has an odd size. Error: "Audio too
// large for a WAV wrapper".
Result<std::vector<uint8_t>> build_wav_wrapper(const WrapperFormat& format, const WavWrapperChunks& chunks);

// "FORM" size "AIFF", COMM, an optional iXML chunk and the SSND header (big-endian audio).
// Errors: "Audio too large for an AIFF wrapper", "AIFF cannot hold float audio".
Result<std::vector<uint8_t>> build_aiff_wrapper(const WrapperFormat& format, std::string_view ixml);

// A LIST body from INFO items (four-character id, text).
std::vector<uint8_t> build_list_info(const std::vector<std::pair<std::string, std::string>>& items);

}  // namespace velmara::codecs

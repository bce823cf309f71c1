// Reading and rewriting the metadata chunks of RIFF/WAVE and FORM/AIFF files, shared by the WAV
// and AIFF codecs. Reading walks chunk headers only (bodies of known metadata chunks are read,
// at most 16 MiB each). Rewriting replaces only the chunks this program writes and keeps every
// other chunk byte for byte, then fixes the container size. Applied to staging files only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/codecs/chunks.h"
#include "audio/codecs/metadata.h"
#include "core/result.h"

namespace velmara::codecs {

struct FormSpec {
  bool big_endian = false;
  ChunkId form_id;
  ChunkId form_type;
  ChunkId format_chunk;                  // "fmt " or "COMM"
  ChunkId audio_chunk;                   // "data" or "SSND"
  std::span<const ChunkId> known_ids;    // bodies worth reading for metadata
  std::span<const ChunkId> owned_ids;    // chunks the writer replaces
  std::string_view not_form_error;       // read_metadata_file: bad header
  std::string_view invalid_form_error;   // write_metadata: bad header
  std::string_view no_audio_error;       // write_metadata: audio chunk missing
  std::string_view no_format_error;      // write_metadata: format chunk missing
  std::string_view no_write_permission;  // "No write permission for file '{}': {}"
};

using ChunkHandler = std::function<void(MetadataMap&, ChunkId, std::span<const uint8_t>)>;

// The file's metadata: every known chunk before the audio chunk within the first 1 MiB, and every
// known chunk after the audio chunk.
Result<MetadataMap> read_form_metadata_file(const std::filesystem::path& path, const FormSpec& spec,
                                            const ChunkHandler& handle);

// Writes `block` (whole chunks, already padded) into the file: in place of the space between the
// format and audio chunks when it fits exactly and holds only owned chunks, otherwise after the
// audio chunk, keeping every chunk that follows it except owned ones.
Result<void> write_form_metadata(const std::filesystem::path& path, const FormSpec& spec,
                                 const std::vector<uint8_t>& block);

// Appends one chunk (id, size, body, pad) to a block in the container's byte order.
void append_chunk(std::vector<uint8_t>& block, ChunkId id, std::span<const uint8_t> body, bool big_endian);

}  // namespace velmara::codecs

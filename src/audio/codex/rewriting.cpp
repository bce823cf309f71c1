// Shared steps of the rewriting jobs: extension, rate check, chunk-file opening and the FLAC
// metadata splice after a re-encode.
#include "audio/codex/rewriting.h"

#include <algorithm>

#include "audio/codex/codecs/flac_blocks.h"
#include "audio/codex/codecs/text.h"
#include "audio/codex/file_image.h"
#include "audio/codex/staging.h"
#include "text/lower_case.h"

namespace velmara::codex {

namespace {

// Gives the rewriting jobs their common steps: choosing a format by extension, opening WAV and
// AIFF files as chunk lists, and writing decoded audio back. For a FLAC source encode_and_splice
// first encodes to the staging path, then joins the source's metadata with the new stream and
// overwrites the staged file. chain_with_cuesheet and put_block rebuild that metadata when a cue
// sheet has to change.
void put_block(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> data, bool last) {
  const auto length = static_cast<uint32_t>(data.size());
  // The block header is one byte with the type and, in its top bit, the last-block mark, followed
  // by the length as 24 bits, high byte first. A length of 300 is written as 00 01 2C.
  out.push_back(static_cast<uint8_t>(type | (last ? 0x80 : 0)));
  out.push_back(static_cast<uint8_t>(length >> 16));
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  out.insert(out.end(), data.begin(), data.end());
}

// "fLaC" and the source's blocks with its CUESHEETs changed or left out.
std::vector<uint8_t> chain_with_cuesheet(const FlacBlocks& blocks, const CueSheetChange& cuesheet) {
  // Blocks are collected before any is written because the last-block mark depends on which ones
  // remain; leaving out a final CUESHEET moves the mark to the block before it.
  std::vector<FlacBlockData> kept;
  for (const FlacBlock& block : blocks.blocks) {
    if (block.type != kFlacCueSheet) {
      kept.push_back({block.type, {block.data.begin(), block.data.end()}});
    } else if (auto changed = cuesheet(block.data)) {
      kept.push_back({block.type, std::move(*changed)});
    }
  }
  std::vector<uint8_t> out{'f', 'L', 'a', 'C'};
  for (size_t i = 0; i < kept.size(); ++i) put_block(out, kept[i].type, kept[i].data, i + 1 == kept.size());
  return out;
}

}  // namespace

std::string lower_extension(const std::filesystem::path& path) {
  std::string extension = text::lower_ascii(utf8_lossy(path.extension().native()));
  // Removes the dot; a path without an extension stays an empty string.
  if (!extension.empty()) extension.erase(0, 1);
  return extension;
}

std::optional<RewriteFormat> rewrite_format(const std::filesystem::path& path) {
  const std::string extension = lower_extension(path);
  if (extension == "wav") return RewriteFormat::Wav;
  if (extension == "aif" || extension == "aiff") return RewriteFormat::Aiff;
  if (extension == "flac") return RewriteFormat::Flac;
  // WavPack ends up here as well, so strip_in_place decodes it.
  return std::nullopt;
}

bool trim_supported(const std::filesystem::path& path) {
  return rewrite_format(path).has_value();
}

Result<void> check_sample_rate(uint32_t rate) {
  if (rate == 0) return fail_text("Unsupported sample rate 0 Hz");
  return {};
}

// The pointer leads into the given vector and is valid only while that vector lives and isn't
// reallocated.
const ChunkRef* first_chunk(const std::vector<ChunkRef>& chunks, ChunkId id) {
  auto found = std::find_if(chunks.begin(), chunks.end(), [&](const ChunkRef& c) { return c.id == id; });
  return found == chunks.end() ? nullptr : &*found;
}

Result<ChunkFile> open_wave_chunks(std::span<const uint8_t> file) {
  // The size is tested first, since the two names take up bytes 0 to 3 and 8 to 11.
  if (file.size() < 12 || as_text(file.first(4)) != "RIFF" || as_text(file.subspan(8, 4)) != "WAVE")
    return fail_text("Not a RIFF/WAVE file");
  ChunkFile out;
  out.chunks = parse_chunks(file, false);
  out.form_type = chunk_id("WAVE");
  // Points into out.chunks. Moving the ChunkFile keeps the pointer valid because the vector's
  // storage moves along; a copy would still point into the first object's chunks.
  out.format = first_chunk(out.chunks, chunk_id("fmt "));
  if (!out.format) return fail_text("Missing fmt chunk");
  return out;
}

Result<ChunkFile> open_aiff_chunks(std::span<const uint8_t> file) {
  if (file.size() < 12 || as_text(file.first(4)) != "FORM") return fail_text("Not an IFF FORM file");
  std::string_view form_type = as_text(file.subspan(8, 4));
  if (form_type != "AIFF" && form_type != "AIFC") return fail_text("Not an AIFF/AIFC file");
  ChunkFile out;
  out.chunks = parse_chunks(file, true);
  // Keeps the type the file states, which is_aifc() compares later.
  std::copy_n(file.data() + 8, 4, out.form_type.begin());
  out.format = first_chunk(out.chunks, chunk_id("COMM"));
  if (!out.format) return fail_text("Missing COMM chunk");
  return out;
}

Result<void> encode_and_splice(const AudioFile& file, const std::filesystem::path& source,
                               const std::filesystem::path& staged, const CueSheetChange& cuesheet) {
  if (!is_valid_utf8(staged.native())) return fail_text("Temp path contains invalid UTF-8");
  auto encoded = encode_to_path(file, staged);
  if (!encoded) return encoded;
  if (lower_extension(source) != "flac") return {};
  auto original = FileImage::open(source);
  if (!original) return tl::unexpected(original.error());
  std::span<const uint8_t> head = original->bytes();
  // A source with other data in front of the marker keeps the metadata the encoder wrote.
  if (head.size() < 4 || as_text(head.first(4)) != "fLaC") return {};
  // Declared outside the branch because head may view its bytes until the splice is done.
  std::vector<uint8_t> rebuilt;
  if (cuesheet) {
    auto blocks = parse_flac_blocks(head);
    if (!blocks) return tl::unexpected(blocks.error());
    rebuilt = chain_with_cuesheet(*blocks, cuesheet);
    head = rebuilt;
  }
  // Opened only after encoding, as the new stream is read back from the staged file.
  auto image = FileImage::open(staged);
  if (!image) return tl::unexpected(image.error());
  auto spliced = splice_flac_metadata(head, image->bytes());
  if (!spliced) return tl::unexpected(spliced.error());
  return write_bytes_to_path(staged, std::move(*spliced));
}

}  // namespace velmara::codex

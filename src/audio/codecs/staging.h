// Staged writing of rewritten files through the platform's file writer: a file is written in full
// under a fresh name beside its destination (created exclusively, mode 0600), flushed to disk, and
// only then renamed over the destination, after which the folder is flushed too. A destination is
// never truncated in place, so a failure at any step leaves the original exactly as it was.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "audio/codecs/codec.h"
#include "core/result.h"
#include "platform/file_writer.h"

namespace velmara::codecs {

// ".{stem}.quillon-{pid}-{counter}{.ext}" in the destination's folder (the current folder for a
// bare file name), the stem shortened when the name would not fit NAME_MAX. Each call takes the
// next value of the process-wide counter; nothing is created.
std::filesystem::path staging_path(const std::filesystem::path& destination);

// Replaces (or creates) the file at `path` with exactly `bytes` through a staging file of its own.
// The new file keeps the permission bits of the file it replaces.
Result<void> write_bytes_to_path(const std::filesystem::path& path, std::vector<uint8_t> bytes);

// Receives a file's bytes piece by piece, in order; bytes already received may be written over.
using PieceSink = platform::FileSink;

// Gathers small appends into writes of about a megabyte for the sink behind it; an overwrite
// first hands on what is gathered. flush() hands on the rest.
class GatheringSink final : public PieceSink {
 public:
  explicit GatheringSink(PieceSink& out) : out_(out) {}
  Result<void> append(std::span<const uint8_t> bytes) override;
  Result<void> overwrite(uint64_t offset, std::span<const uint8_t> bytes) override;
  Result<void> flush();

 private:
  PieceSink& out_;
  std::vector<uint8_t> gathered_;
};

// Bytes kept in memory, for the conversions and encoders that give their whole result.
class MemorySink final : public PieceSink {
 public:
  Result<void> append(std::span<const uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Result<void> overwrite(uint64_t offset, std::span<const uint8_t> bytes) override {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
  }
  std::vector<uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// The same as write_bytes_to_path for a file whose bytes `produce` hands to its sink in pieces, so
// a large rewrite never holds its whole output in memory. An error of `produce` passes through and
// removes the staged file. Once the staged file is a few megabytes long, what has been written is
// flushed to the device on a helper thread while the rest is produced.
Result<void> write_pieces_to_path(const std::filesystem::path& path,
                                  const std::function<Result<void>(PieceSink&)>& produce);

// Writes the file's audio and metadata to `destination` through a staging file.
Result<void> encode_to_path(const AudioFile& file, const std::filesystem::path& destination);

}  // namespace velmara::codecs

// Scratch files: unnamed (O_TMPFILE) files for data too large to hold in memory while one job
// runs. The file has no name from its first moment, so nothing is left on disk after the
// process ends, however it ends. Reads and writes are positioned, so any thread may use them at
// once at different offsets. Never creates a named file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velmara::platform {

class ScratchFile {
 public:
  ScratchFile(ScratchFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  // In the first of `folders` that takes one.
  static Result<ScratchFile> create(std::span<const std::filesystem::path> folders);

  // All of `bytes` at `offset`, or the system's reason.
  Result<void> write_at(std::uint64_t offset, std::span<const std::byte> bytes) const;
  Result<void> read_at(std::uint64_t offset, std::span<std::byte> bytes) const;

 private:
  explicit ScratchFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// `preferred`, then $TMPDIR when set, then /tmp.
std::vector<std::filesystem::path> scratch_folders(const std::filesystem::path& preferred);

}  // namespace velmara::platform

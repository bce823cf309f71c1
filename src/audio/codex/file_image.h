// Read-only views of whole files for the codecs: a memory mapping that covers exactly the bytes
// fstat reports (a file that shrinks later can only shorten what a reader sees, never let it read
// past the end), released with the value. Errors are the operating system's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velmara::codex {

class FileImage {
 public:
  static Result<FileImage> open(const std::filesystem::path& path);
  FileImage(FileImage&& other) noexcept;
  FileImage& operator=(FileImage&& other) noexcept;
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;
  ~FileImage();

  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  FileImage(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Parts of a file by offset, without mapping it: the first 64 KiB are read once and later ranges
// on demand, so a header walk never touches the audio data and costs no mapping. A span given by
// `read` stays valid until the next call.
class FileRanges {
 public:
  static Result<FileRanges> open(const std::filesystem::path& path);
  FileRanges(FileRanges&& other) noexcept;
  FileRanges& operator=(FileRanges&&) = delete;
  FileRanges(const FileRanges&) = delete;
  ~FileRanges();

  uint64_t size() const { return size_; }
  // `count` bytes at `offset`; the caller keeps offset + count within size().
  Result<std::span<const uint8_t>> read(uint64_t offset, size_t count);

 private:
  FileRanges(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  std::vector<uint8_t> head_;
  std::vector<uint8_t> scratch_;
};

// The same reading interface over bytes already in memory.
class MemoryRanges {
 public:
  explicit MemoryRanges(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const { return bytes_.size(); }
  Result<std::span<const uint8_t>> read(uint64_t offset, size_t count) const {
    return bytes_.subspan(static_cast<size_t>(offset), count);
  }

 private:
  std::span<const uint8_t> bytes_;
};

// Owns a file descriptor and closes it on every path.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The text of errno as the codecs report operating-system failures.
std::string os_error_text(int error_number);

}  // namespace velmara::codex

// Read-only views of whole files for the codecs: a memory mapping that covers exactly the bytes
// fstat reports (a file that shrinks later can only shorten what a reader sees, never let it read
// past the end), released with the value. Errors are the operating system's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "app/result.h"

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

// The text of errno as the codecs report operating-system failures.
std::string os_error_text(int error_number);

}  // namespace velmara::codex

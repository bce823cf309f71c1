#include "audio/codex/file_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace velmara::codex {

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

Result<FileImage> FileImage::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_text(os_error_text(errno));
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) {
    int error = errno;
    ::close(fd);
    return fail_text(os_error_text(error));
  }
  if (S_ISDIR(facts.st_mode)) {
    ::close(fd);
    return fail_text(os_error_text(EISDIR));
  }
  size_t size = static_cast<size_t>(facts.st_size);
  if (size == 0) {
    ::close(fd);
    return FileImage(nullptr, 0);
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int error = errno;
  ::close(fd);
  if (mapped == MAP_FAILED) return fail_text(os_error_text(error));
  return FileImage(static_cast<const uint8_t*>(mapped), size);
}

FileImage::FileImage(FileImage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileImage& FileImage::operator=(FileImage&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileImage::~FileImage() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace velmara::codex

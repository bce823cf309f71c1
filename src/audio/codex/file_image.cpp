/*
 * Opens files read-only in two ways and owns what each needs. FileImage maps the whole file and
 * drops the descriptor at once, so the mapping is what its destructor releases. FileRanges keeps
 * its descriptor open, loads a head buffer in open, and read answers from that buffer or by pread
 * into a scratch buffer. Moves empty the source, so each mapping or descriptor is released once.
 */
#include "audio/codex/file_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace velmara::codex {

UniqueFd::~UniqueFd() {
  // After release() the field is -1, so the new owner's descriptor stays open.
  if (fd_ >= 0) ::close(fd_);
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

Result<FileImage> FileImage::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_text(os_error_text(errno));
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) {
    // Saved first because close may overwrite errno.
    int error = errno;
    ::close(fd);
    return fail_text(os_error_text(error));
  }
  // A read-only open succeeds on a directory, so it is refused here.
  if (S_ISDIR(facts.st_mode)) {
    ::close(fd);
    return fail_text(os_error_text(EISDIR));
  }
  size_t size = static_cast<size_t>(facts.st_size);
  // mmap rejects a zero length, so an empty file becomes a null image, which the destructor skips.
  if (size == 0) {
    ::close(fd);
    return FileImage(nullptr, 0);
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping outlives the descriptor; errno is captured before close and matters only if mmap
  // failed.
  int error = errno;
  ::close(fd);
  if (mapped == MAP_FAILED) return fail_text(os_error_text(error));
  return FileImage(static_cast<const uint8_t*>(mapped), size);
}

FileImage::FileImage(FileImage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileImage& FileImage::operator=(FileImage&& other) noexcept {
  // Without this check a self-move would unmap the bytes it is about to keep.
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

Result<FileRanges> FileRanges::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_text(os_error_text(errno));
  struct stat facts {};
  if (::fstat(fd, &facts) != 0 || S_ISDIR(facts.st_mode)) {
    // facts starts zeroed, so a failed fstat does not look like a directory and errno is used.
    int error = S_ISDIR(facts.st_mode) ? EISDIR : errno;
    ::close(fd);
    return fail_text(os_error_text(error));
  }
  // ranges owns fd from here, so the returns below close it through the destructor.
  FileRanges ranges(fd, static_cast<uint64_t>(facts.st_size));
  constexpr size_t kHead = 64 * 1024;
  ranges.head_.resize(static_cast<size_t>(std::min<uint64_t>(kHead, ranges.size_)));
  size_t done = 0;
  while (done < ranges.head_.size()) {
    // pread may return fewer bytes than asked, hence the loop.
    ssize_t got =
        ::pread(fd, ranges.head_.data() + done, ranges.head_.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_text(os_error_text(errno));
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  if (done < ranges.head_.size()) {  // the file shrank since fstat
    ranges.head_.resize(done);
    ranges.size_ = done;
  }
  return ranges;
}

FileRanges::FileRanges(FileRanges&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      head_(std::move(other.head_)),
      scratch_(std::move(other.scratch_)) {}

FileRanges::~FileRanges() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::span<const uint8_t>> FileRanges::read(uint64_t offset, size_t count) {
  // With a 65536-byte head, 536 bytes at 65000 come from memory; 537 bytes go entirely through
  // pread.
  if (offset + count <= head_.size())
    return std::span<const uint8_t>(head_).subspan(static_cast<size_t>(offset), count);
  // Resizing may reallocate, which invalidates a span returned earlier from scratch_.
  scratch_.resize(count);
  size_t done = 0;
  while (done < count) {
    ssize_t got = ::pread(fd_, scratch_.data() + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_text(os_error_text(errno));
    if (got == 0) return fail_text("failed to fill whole buffer");  // the file shrank while read
    done += static_cast<size_t>(got);
  }
  return std::span<const uint8_t>(scratch_);
}

}  // namespace velmara::codex

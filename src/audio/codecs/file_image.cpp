/*
 * Opens regular files, reads them by offset and notices when they change meanwhile.
 * open_regular_file is the common start of the whole-file image, the byte source and the range
 * reader, and records the size at opening. Their reads go through pread_some, which reports a
 * short count at the end of the file; the callers compare it with that size to tell a true end
 * from a file that shrank. Stamps of device, inode, size and modification time reveal other
 * changes, for the image after its read and for the watch at each check.
 */
#include "audio/codecs/file_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_open.h"

namespace velmara::codecs {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The other side is left at -1, so that the descriptor is closed by one owner only.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string os_error_text(int error_number) {
  // Error 2 reads "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

Result<OpenedFile> open_regular_file(const std::filesystem::path& path) {
  auto opened = platform::open_for_reading(path);
  if (!opened) {
    const platform::OpenError& failure = opened.error();
    // A refusal keeps its own text; a failed call reads as the system's text with its number.
    if (failure.os_error == 0) return tl::unexpected(failure.error);
    // A directory was reached without trouble but is not a file to read, so it counts as refused.
    const ErrorKind kind = failure.os_error == EISDIR ? ErrorKind::refused : failure.error.kind;
    return fail_text(os_error_text(failure.os_error), kind);
  }
  const uint64_t size = opened->size();
  return OpenedFile{UniqueFd(opened->release()), size};
}

namespace {

// The time is in nanoseconds, so 5 s and 20 ns become 5000000020, and two writes within one second
// can differ.
FileStamp stamp_of(const struct stat& facts) {
  return {static_cast<uint64_t>(facts.st_dev), static_cast<uint64_t>(facts.st_ino),
          static_cast<uint64_t>(facts.st_size),
          static_cast<int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec};
}

std::optional<FileStamp> stamp_of_fd(int fd) {
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) return std::nullopt;
  return stamp_of(facts);
}

}  // namespace

bool is_regular_file(int fd) {
  struct stat facts {};
  return ::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode);
}

// Repeats partial reads, so a count below the one asked means the end of the file: from offset 90
// of 100 bytes, a request for 32 gives 10.
Result<size_t> pread_some(int fd, uint64_t offset, uint8_t* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t got = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_text(os_error_text(errno), ErrorKind::unreadable);
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

Result<void> pwrite_all(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_text(os_error_text(errno));
    }
    // A write that makes no progress would repeat forever, so it becomes an I/O error.
    if (written == 0) return fail_text(os_error_text(EIO));
    bytes = bytes.subspan(static_cast<size_t>(written));
    offset += static_cast<uint64_t>(written);
  }
  return {};
}

Result<FileImage> FileImage::open(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return tl::unexpected(file.error());
  // Grown piece by piece up to the size at open; a file that ends before it shrank while read,
  // and its first part is never taken for the whole.
  constexpr size_t kPiece = size_t{4} << 20;
  // Taken before the first read and compared after the last, to catch a rewrite that keeps the
  // size.
  const std::optional<FileStamp> opened = stamp_of_fd(file->fd.get());
  FileImage image;
  while (image.bytes_.size() < file->size) {
    const size_t at = image.bytes_.size();
    const auto want = static_cast<size_t>(std::min<uint64_t>(kPiece, file->size - at));
    image.bytes_.resize(at + want);
    auto got = pread_some(file->fd.get(), at, image.bytes_.data() + at, want);
    if (!got) return tl::unexpected(got.error());
    if (*got < want) return fail_short_read(ErrorKind::unreadable);
  }
  // The first test is needed because two failed stamps would compare equal.
  if (!opened || stamp_of_fd(file->fd.get()) != opened)
    return fail_text(kSourceChangedText, ErrorKind::unreadable);
  return image;
}

Result<ByteSource> ByteSource::open(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return tl::unexpected(file.error());
  return ByteSource(std::move(file->fd), file->size);
}

Result<size_t> ByteSource::read_some(uint64_t offset, uint8_t* out, size_t count) const {
  if (fd_.get() >= 0) {
    auto got = pread_some(fd_.get(), offset, out, count);
    // Short is right only at the end: with size 100 and offset 90, 10 bytes reach it, while 4 stop
    // at 94 and fail.
    if (got && *got < count && offset + *got < size_) return fail_short_read(ErrorKind::unreadable);
    return got;
  }
  // Without a descriptor the bytes come from memory. Returning here also keeps the subtraction
  // below from wrapping.
  if (offset >= memory_.size()) return size_t{0};
  const auto n = static_cast<size_t>(std::min<uint64_t>(count, memory_.size() - offset));
  if (n) std::memcpy(out, memory_.data() + offset, n);
  return n;
}

Result<void> ByteSource::read_exact(uint64_t offset, uint8_t* out, size_t count) const {
  auto got = read_some(offset, out, count);
  if (!got) return tl::unexpected(got.error());
  if (*got < count) return fail_short_read();
  return {};
}

std::optional<FileStamp> ByteSource::stamp() const {
  if (fd_.get() < 0) return std::nullopt;
  return stamp_of_fd(fd_.get());
}

Result<SourceWatch> SourceWatch::open(const std::filesystem::path& path) {
  auto bytes = ByteSource::open(path);
  if (!bytes) return tl::unexpected(bytes.error());
  auto stamp = bytes->stamp();
  if (!stamp) return fail_text(os_error_text(errno), ErrorKind::unreadable);
  return SourceWatch(std::move(*bytes), path, *stamp);
}

Result<void> SourceWatch::check() const {
  struct stat facts {};
  // The descriptor's stamp shows a change made in place; the path's shows another file put under
  // the same name.
  const bool same =
      bytes_.stamp() == stamp_ && ::stat(path_.c_str(), &facts) == 0 && stamp_of(facts) == stamp_;
  if (!same) return fail_text(kSourceChangedText, ErrorKind::unreadable);
  return {};
}

Result<FileRanges> FileRanges::open(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return tl::unexpected(file.error());
  FileRanges ranges(std::move(file->fd), file->size);
  constexpr size_t kHead = 64 * 1024;
  ranges.head_.resize(static_cast<size_t>(std::min<uint64_t>(kHead, ranges.size_)));
  auto done = pread_some(ranges.fd_.get(), 0, ranges.head_.data(), ranges.head_.size());
  if (!done) return tl::unexpected(done.error());
  if (*done < ranges.head_.size()) {  // the file shrank since fstat
    ranges.head_.resize(*done);
    ranges.size_ = *done;
  }
  return ranges;
}

// The span points into this object: one from `scratch_` holds only until the next read that goes
// to the file. With a full 65536-byte head, 1000 bytes at 65000 end at 66000 and are read from the
// file.
Result<std::span<const uint8_t>> FileRanges::read(uint64_t offset, size_t count) {
  if (offset + count <= head_.size())
    return std::span<const uint8_t>(head_).subspan(static_cast<size_t>(offset), count);
  scratch_.resize(count);
  auto done = pread_some(fd_.get(), offset, scratch_.data(), count);
  if (!done) return tl::unexpected(done.error());
  if (*done < count) return fail_short_read(ErrorKind::unreadable);  // the file shrank while read
  return std::span<const uint8_t>(scratch_);
}

}  // namespace velmara::codecs

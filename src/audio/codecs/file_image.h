// Reading user files for the codecs. Every open is non-blocking and refuses what is not a regular
// file (a FIFO or a device named like audio must never stall a reader); nothing is memory-mapped,
// so a file that shrinks while it is read gives a short read, never a fault. Errors are the
// operating system's text, "Not a regular file", or "failed to fill whole buffer" for a file that
// ends before the bytes a reader needs. A file that ends before the size it had when opened shrank
// while read: that short read fails with kind unreadable, since the file changed under the reader
// and its content is not at fault. The metadata writers that change a file in place write through
// the one pwrite loop here. A rewrite watches its source (SourceWatch): a source whose size or
// modification time changed, or whose path names another file, by the end of the rewrite fails
// it with "the file changed while it was read", so nothing made from a changing file is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velmara::codecs {

inline constexpr const char* kNotRegularFile = "Not a regular file";
inline constexpr const char* kShortReadText = "failed to fill whole buffer";
inline constexpr const char* kSourceChangedText = "the file changed while it was read";

// A file that ended before the bytes its reader needed: kShortReadText with the cause short_read;
// of the kind unreadable where the file shrank while it was read.
inline tl::unexpected<Error> fail_short_read(ErrorKind kind = ErrorKind::internal) {
  return tl::unexpected(Error{kShortReadText, kind, ErrorCause::short_read});
}

// What tells two looks at a file apart: device, inode, size and modification time.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Owns a file descriptor and closes it on every path.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens `path` read-only with O_NONBLOCK and gives the descriptor with the size fstat reports.
struct OpenedFile {
  UniqueFd fd;
  uint64_t size = 0;
};
Result<OpenedFile> open_regular_file(const std::filesystem::path& path);

// Whether an open descriptor is a regular file (what a writer in place checks before it reads).
bool is_regular_file(int fd);

// Up to `count` bytes at `offset` by pread; fewer only where the file ends.
Result<size_t> pread_some(int fd, uint64_t offset, uint8_t* out, size_t count);

// All of `bytes` at `offset` by pwrite, for the metadata writers that change a file in place.
Result<void> pwrite_all(int fd, std::span<const uint8_t> bytes, uint64_t offset);

// A whole file read into memory in pieces (never more than the bytes it holds when opened). A
// file that ends before that size fails with "failed to fill whole buffer", one whose size or
// modification time changed while it was read with "the file changed while it was read" (both
// unreadable).
class FileImage {
 public:
  static Result<FileImage> open(const std::filesystem::path& path);
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Bytes by offset from an open file or from memory: what the streaming decoders read through.
class ByteSource {
 public:
  static Result<ByteSource> open(const std::filesystem::path& path);
  explicit ByteSource(std::span<const uint8_t> bytes) : memory_(bytes), size_(bytes.size()) {}

  uint64_t size() const { return size_; }  // as it was when opened
  // Up to `count` bytes at `offset`; fewer only at the end. Fewer before size() fails (unreadable).
  Result<size_t> read_some(uint64_t offset, uint8_t* out, size_t count) const;
  // Exactly `count` bytes, else "failed to fill whole buffer".
  Result<void> read_exact(uint64_t offset, uint8_t* out, size_t count) const;
  // The open file's stamp now; none for bytes in memory.
  std::optional<FileStamp> stamp() const;

 private:
  ByteSource(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
  UniqueFd fd_;
  std::span<const uint8_t> memory_;
  uint64_t size_ = 0;
};

// The source of a rewrite, opened (and stamped) before anything else reads it and checked after
// the last read: check() fails with "the file changed while it was read" (unreadable) when the
// open file's stamp differs from the one taken at open, or the path now names another file or
// cannot be looked at. Its bytes serve the readers that go through this descriptor.
class SourceWatch {
 public:
  static Result<SourceWatch> open(const std::filesystem::path& path);
  const ByteSource& bytes() const { return bytes_; }
  Result<void> check() const;
  // A rewrite's result: the changed-file failure when the file changed, whatever the rewrite
  // gave (a short read of a shrinking file included), else the result itself.
  template <class T>
  Result<T> vouch(Result<T> result) const {
    if (auto same = check(); !same) return tl::unexpected(same.error());
    return result;
  }

 private:
  SourceWatch(ByteSource bytes, std::filesystem::path path, FileStamp stamp)
      : bytes_(std::move(bytes)), path_(std::move(path)), stamp_(stamp) {}
  ByteSource bytes_;
  std::filesystem::path path_;
  FileStamp stamp_;
};

// Parts of a file by offset: the first 64 KiB are read once and later ranges on demand, so a
// header walk never reads the audio data. A span given by `read` stays valid until the next call.
class FileRanges {
 public:
  static Result<FileRanges> open(const std::filesystem::path& path);

  uint64_t size() const { return size_; }
  // `count` bytes at `offset`; the caller keeps offset + count within size(), so a short read
  // means the file shrank (unreadable).
  Result<std::span<const uint8_t>> read(uint64_t offset, size_t count);

 private:
  FileRanges(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
  UniqueFd fd_;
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

// The text of errno as the codecs report operating-system failures.
std::string os_error_text(int error_number);

}  // namespace velmara::codecs

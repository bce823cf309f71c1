// Opening the files the user names or a walk finds: with O_NONBLOCK, so that a FIFO, a device or
// a socket never blocks the open, then refused unless the opened file is what was asked for (a
// regular file, or a folder where one is asked for). A path holding a NUL is refused before any
// system call: the system would see only the name up to it. Never creates anything.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>

#include "core/result.h"

namespace velmara::platform {

// One open descriptor and the facts fstat gave for it; closed when the handle ends.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(int fd, const struct stat& facts) : fd_(fd), facts_(facts) {}
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const { return fd_; }
  const struct stat& facts() const { return facts_; }
  std::uint64_t size() const { return static_cast<std::uint64_t>(facts_.st_size); }
  // Hands the descriptor to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  struct stat facts_ {};
};

enum class FileKind { regular_file, folder };

struct OpenRequest {
  FileKind kind = FileKind::regular_file;
  bool follow_link = true;  // false: a final symbolic link is refused (O_NOFOLLOW)
};

struct OpenError {
  int os_error = 0;  // errno of the failed call; 0 when the file was refused for what it is
  Error error;       // strerror(os_error), or the refusal's text
};

template <class T>
using OpenResult = tl::expected<T, OpenError>;

// "The path holds a NUL character": the refusal of a path that no system call could name.
inline constexpr std::string_view kNulInPathText = "The path holds a NUL character";

// Opens `path` read-only. Refusals: "Not a regular file" (a FIFO, a device, a socket), the
// system's "Is a directory" and "Not a directory" for the wrong one of the two, "Is a
// symbolic link" without follow_link, "Broken symbolic link" for a link to nothing, and the NUL
// text. Other failures carry the system's text and errno. The error's kind is not_found for a
// missing file, refused for a refusal and unreadable otherwise. A caller whose library opens the
// file again by its name (SQLite) opens it here first, so a FIFO fails here instead of blocking.
OpenResult<FileHandle> open_for_reading(const std::filesystem::path& path, OpenRequest request = {});

// The whole of a regular file opened as above, read until its end. A file holding more than
// `limit` bytes is refused with the system's "File too large" (EFBIG) after at most that many
// bytes were read.
OpenResult<std::string> read_regular_file(const std::filesystem::path& path,
                                          std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace velmara::platform

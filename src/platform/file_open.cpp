// open(2) with O_NONBLOCK, then fstat on the descriptor: the kind is checked on the file that was
// opened, not on a name that could change in between.
#include "platform/file_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os_error.h"

namespace velmara::platform {

// The source is left with -1, so just one handle closes the descriptor; its facts stay behind as a
// copy.
FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), facts_(other.facts_) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test, moving a handle onto itself would close the descriptor and keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    facts_ = other.facts_;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

tl::unexpected<OpenError> refuse(std::string_view text) {
  return tl::unexpected(OpenError{0, Error{std::string(text), ErrorKind::refused}});
}

tl::unexpected<OpenError> os_failure(int error) {
  return tl::unexpected(OpenError{
      error, Error{std::strerror(error), error == ENOENT ? ErrorKind::not_found : ErrorKind::unreadable,
                   cause_of_errno(error)}});
}

// lstat looks at the link itself, so a link to nothing still counts; a failed lstat answers false.
bool is_link(const std::filesystem::path& path) {
  struct stat facts {};
  return ::lstat(path.c_str(), &facts) == 0 && S_ISLNK(facts.st_mode);
}

}  // namespace

OpenResult<FileHandle> open_for_reading(const std::filesystem::path& path, OpenRequest request) {
  if (path.native().find('\0') != std::string::npos) return refuse(kNulInPathText);
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (request.kind == FileKind::folder) flags |= O_DIRECTORY;
  if (!request.follow_link) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // Saved at once, because the lstat in `is_link` can overwrite errno.
    const int error = errno;
    // ELOOP can also come from a circle of links in the folders above, so the last component is
    // checked before it is blamed.
    if (error == ELOOP && !request.follow_link && is_link(path)) return refuse("Is a symbolic link");
    // "Not found" for a name that exists as a link means that its target is absent.
    if (error == ENOENT && is_link(path)) return refuse("Broken symbolic link");
    return os_failure(error);
  }
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) {
    const int error = errno;
    ::close(fd);
    return os_failure(error);
  }
  // O_DIRECTORY already refused anything but a folder.
  if (request.kind == FileKind::regular_file && !S_ISREG(facts.st_mode)) {
    ::close(fd);
    // No system call failed here, so the code is supplied by hand to give the system's own text.
    if (S_ISDIR(facts.st_mode)) return os_failure(EISDIR);
    return refuse("Not a regular file");
  }
  return FileHandle(fd, facts);
}

OpenResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = open_for_reading(path);
  if (!file) return tl::unexpected(file.error());
  // Refuses by the size from fstat before memory is reserved for it; the loop checks again, since
  // that size may be out of date.
  if (file->size() > limit) return os_failure(EFBIG);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(file->size()));
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(file->fd(), buffer, sizeof buffer);
    // A signal interrupted the read before any byte arrived, so it is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure(errno);
    if (got == 0) return bytes;
    // A file that grew while it was read.
    if (static_cast<std::uint64_t>(got) > limit - bytes.size()) return os_failure(EFBIG);
    // `bytes` never grows past `limit`, so the subtraction above cannot wrap. With limit 10 and 8
    // bytes held, 3 more exceed the 2 left and are refused.
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace velmara::platform

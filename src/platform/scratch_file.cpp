// Scratch files through open(O_TMPFILE) and pread/pwrite, retried on interruption and short
// transfers.
#include "platform/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmara::platform {

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the other is taken over, or it would leak.
    // Leaving -1 in `other` keeps its destructor from closing the file that now belongs here.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ScratchFile> ScratchFile::create(std::span<const std::filesystem::path> folders) {
  // The reason reported when `folders` is empty; otherwise the last folder's error replaces it.
  int reason = ENOENT;
  for (const std::filesystem::path& folder : folders) {
    // O_TMPFILE takes the folder, not a file name, and not every file system supports it, so a
    // refusal leads on to the next folder.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return ScratchFile(fd);
    reason = errno;
  }
  return fail("Could not make a scratch file in {}: {}",
              folders.empty() ? "no folder" : folders.back().string(), std::strerror(reason));
}

std::vector<std::filesystem::path> scratch_folders(const std::filesystem::path& preferred) {
  std::vector<std::filesystem::path> folders;
  if (!preferred.empty()) folders.push_back(preferred);
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0')
    folders.emplace_back(tmpdir);
  folders.emplace_back("/tmp");
  return folders;
}

Result<void> ScratchFile::write_at(std::uint64_t offset, std::span<const std::byte> bytes) const {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would repeat forever, so it is reported as a full disk.
    if (written <= 0)
      return fail("Could not write a scratch file: {}", std::strerror(written < 0 ? errno : ENOSPC));
    // After 4 of 10 bytes at offset 100, the next pass writes the remaining 6 at 104.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

Result<void> ScratchFile::read_at(std::uint64_t offset, std::span<std::byte> bytes) const {
  while (!bytes.empty()) {
    const ssize_t got = ::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("Could not read a scratch file: {}", std::strerror(errno));
    // The caller wants the whole span filled, so reaching the end of the file is a failure; the
    // part of the buffer already read stays written.
    if (got == 0) return fail("Could not read a scratch file: it ends early");
    bytes = bytes.subspan(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace velmara::platform

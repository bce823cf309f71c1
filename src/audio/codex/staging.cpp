// The staging counter is the codec layer's only shared mutable state.
#include "audio/codex/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "audio/codex/codecs/wavpack_codec.h"
#include "audio/codex/file_image.h"

namespace velmara::codex {
namespace {

std::atomic<uint64_t> staging_counter{0};

std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Creates a fresh staging file for `destination`; a name taken by someone else is skipped.
Result<std::pair<std::filesystem::path, int>> create_staging_file(const std::filesystem::path& destination) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = staging_path(destination);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{path, fd};
    if (errno != EEXIST) return fail_text(os_error_text(errno));
  }
  return fail_text(os_error_text(EEXIST));
}

Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_text(os_error_text(errno));
    }
    if (written == 0) return fail_text(os_error_text(EIO));
    done += static_cast<size_t>(written);
  }
  return {};
}

// Gives the staged file the permission bits of the file it will replace (0600 stays otherwise).
void keep_mode_of(int fd, const std::filesystem::path& replaced) {
  struct stat facts {};
  if (::stat(replaced.c_str(), &facts) == 0) ::fchmod(fd, facts.st_mode & 07777);
}

Result<void> rename_into_place(const std::filesystem::path& staged,
                               const std::filesystem::path& destination) {
  if (::rename(staged.c_str(), destination.c_str()) != 0) return fail_text(os_error_text(errno));
  return sync_path(folder_of(destination));
}

}  // namespace

std::filesystem::path staging_path(const std::filesystem::path& destination) {
  auto name = destination.filename();
  std::string stem = name.empty() ? "unknown" : utf8_lossy(name.stem().native());
  if (stem.empty()) stem = "unknown";
  std::string extension = name.extension().native();
  uint64_t counter = staging_counter.fetch_add(1);
  auto file = fmt::format(".{}.quillon-{}-{}{}", stem, ::getpid(), counter, extension);
  auto parent = destination.parent_path();
  return parent.empty() ? std::filesystem::path(file) : parent / file;
}

Result<void> sync_path(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_text(os_error_text(errno));
  UniqueFd owner(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return fail_text(os_error_text(errno));
  return {};
}

Result<void> write_pieces_to_path(const std::filesystem::path& path,
                                  const std::function<Result<void>(const PieceSink&)>& produce) {
  auto staged = create_staging_file(path);
  if (!staged) return tl::unexpected(staged.error());
  const std::filesystem::path staged_path = staged->first;
  const int fd = staged->second;
  UniqueFd owner(fd);
  auto written = produce([fd](std::span<const uint8_t> piece) {
                   return write_all(fd, piece);
                 }).and_then([&]() -> Result<void> {
    keep_mode_of(fd, path);
    if (::fsync(fd) != 0) return fail_text(os_error_text(errno));
    if (::close(owner.release()) != 0) return fail_text(os_error_text(errno));
    return rename_into_place(staged_path, path);
  });
  if (!written) {
    ::close(owner.release());
    ::unlink(staged_path.c_str());
  }
  return written;
}

Result<void> write_bytes_to_path(const std::filesystem::path& path, std::vector<uint8_t> bytes) {
  return write_pieces_to_path(path, [&](const PieceSink& put) { return put(bytes); });
}

Result<void> encode_to_path(const AudioFile& file, const std::filesystem::path& destination) {
  auto staged = staging_path(destination);
  if (!is_valid_utf8(staged.native())) return fail_text("Temp path contains invalid UTF-8");
  auto codec = codec_for_path(destination);
  if (!codec) return tl::unexpected(codec.error());
  auto metadata = [&]() -> std::optional<MetadataMap> {
    if (!file.metadata) return std::nullopt;
    if (!file.audio) return *file.metadata;
    return metadata_with_format(*file.metadata, *file.audio);
  }();
  const AudioBuffer* audio = file.audio ? &*file.audio : nullptr;
  // WavPack writes audio and tags in one encoder pass; the others write audio, then metadata.
  bool one_pass = metadata && (*codec)->as_any() == CodecKind::Wavpack;
  auto written = one_pass ? encode_wavpack(audio, &*metadata).and_then([&](std::vector<uint8_t> bytes) {
    return write_bytes_to_path(staged, std::move(bytes));
  })
                          : (*codec)->encode_file(audio, staged).and_then([&]() -> Result<void> {
                              if (!metadata) return {};
                              return (*codec)->write_metadata(staged, *metadata);
                            });
  auto placed = written.and_then([&]() -> Result<void> {
    int fd = ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_text(os_error_text(errno));
    UniqueFd owner(fd);
    keep_mode_of(fd, destination);
    if (::fsync(fd) != 0) return fail_text(os_error_text(errno));
    return rename_into_place(staged, destination);
  });
  if (!placed) ::unlink(staged.c_str());
  return placed;
}

}  // namespace velmara::codex

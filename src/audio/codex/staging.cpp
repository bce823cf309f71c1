// The staging counter is the codec layer's only shared mutable state. A large staged file is
// flushed to the device while it is still being written, by a helper thread of its own that ends
// before the file is closed.
#include "audio/codex/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

// All of `bytes` at the file's position, or at `offset` when one is given.
Result<void> write_all(int fd, std::span<const uint8_t> bytes,
                       std::optional<uint64_t> offset = std::nullopt) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written =
        offset ? ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(*offset + done))
               : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_text(os_error_text(errno));
    }
    if (written == 0) return fail_text(os_error_text(EIO));
    done += static_cast<size_t>(written);
  }
  return {};
}

// Flushes a file's written data to the device on a helper thread, every kStep bytes once the file
// holds kStep, so the closing fsync has only the tail left (on most disks the flush, not the
// writing, is what fsync waits for). The first failure of a flush is kept for the closing step.
class EarlyFlush {
 public:
  static constexpr uint64_t kStep = uint64_t{4} << 20;

  explicit EarlyFlush(int fd) : fd_(fd) {}
  EarlyFlush(const EarlyFlush&) = delete;
  EarlyFlush& operator=(const EarlyFlush&) = delete;
  ~EarlyFlush() { stop(); }

  // The file now holds `total` bytes.
  void wrote(uint64_t total) {
    std::lock_guard lock(mutex_);
    written_ = total;
    if (written_ - flushed_ < kStep) return;
    if (!thread_.joinable() && !unavailable_) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        unavailable_ = true;  // no thread to spare: the closing fsync does all of it
      }
    }
    wake_.notify_one();
  }

  // Ends the helper; gives the errno of a failed flush, 0 when none failed.
  int stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || written_ - flushed_ >= kStep; });
      if (stopping_) return;
      const uint64_t target = written_;
      lock.unlock();
      const int result = ::fdatasync(fd_);
      const int error = result == 0 ? 0 : errno;
      lock.lock();
      if (error == EINVAL) return;  // cannot be synced early; the closing fsync decides
      if (error != 0) {
        error_ = error;
        return;
      }
      flushed_ = target;
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t written_ = 0;
  uint64_t flushed_ = 0;
  bool stopping_ = false;
  bool unavailable_ = false;
  int error_ = 0;
  std::thread thread_;
};

// The staged file as a sink: appends at its end, overwrites in place.
class StagedFileSink final : public PieceSink {
 public:
  explicit StagedFileSink(int fd) : fd_(fd), flush_(fd) {}

  Result<void> append(std::span<const uint8_t> bytes) override {
    if (auto done = write_all(fd_, bytes); !done) return done;
    size_ += bytes.size();
    flush_.wrote(size_);
    return {};
  }
  Result<void> overwrite(uint64_t offset, std::span<const uint8_t> bytes) override {
    return write_all(fd_, bytes, offset);
  }
  // Ends the early flushing; must run before the file is closed.
  Result<void> stop_flushing() {
    if (int error = flush_.stop(); error != 0) return fail_text(os_error_text(error));
    return {};
  }

 private:
  const int fd_;
  uint64_t size_ = 0;
  EarlyFlush flush_;
};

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
                                  const std::function<Result<void>(PieceSink&)>& produce) {
  auto staged = create_staging_file(path);
  if (!staged) return tl::unexpected(staged.error());
  const std::filesystem::path staged_path = staged->first;
  const int fd = staged->second;
  UniqueFd owner(fd);
  StagedFileSink sink(fd);
  auto produced = produce(sink);
  auto flushed = sink.stop_flushing();  // the helper is done with fd from here on
  auto written = (produced ? flushed : produced).and_then([&]() -> Result<void> {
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
  return write_pieces_to_path(path, [&](PieceSink& out) { return out.append(bytes); });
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

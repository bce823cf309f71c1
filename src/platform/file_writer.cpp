// Staged writing with fsync, verification and (no-replace) rename; moves and copies through it.
// A large staged file is flushed to the device while it is written, by a helper thread of its own
// that ends before the file is closed.
#include "platform/file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_open.h"
#include "platform/os_error.h"
#include "platform/signal_stack.h"
#include "platform/staging_name.h"

namespace velmara::platform {

namespace fs = std::filesystem;

// Turns new contents into a file by way of a staged file and a rename. write_file and copy_file
// feed a StagedWrite through its sink, and commit makes the staged file the target; move_file
// renames directly and falls back to copy_file when the rename answers EXDEV. The low-level
// helpers return an errno as a value, 0 for success, and the public functions wrap it in a
// WriteError with the step that failed. A heap-held State owns the descriptor and the staged name,
// and its destructor cleans up after an abandoned write. An optional helper thread flushes through
// the same descriptor, so it must end before the close.
bool FaultPlan::fails(FileCall) {
  if (fired_ || ++calls_ != fail_at_) return false;
  fired_ = true;
  errno = error_;
  return true;
}

namespace {

// Shared by all threads of the process, so two writes to one target get different staged names;
// the pid in the name keeps processes apart.
std::atomic<std::uint64_t> staging_counter{0};

// A bare name such as "a.txt" has an empty parent, which open could not use as a folder, so it
// becomes ".".
fs::path folder_of(const fs::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// ".{name}.{pid}-{n}.tmp".
fs::path default_staging_name(const fs::path& target) {
  // Each call takes a new number, so when begin asks again after EEXIST it gets another name.
  const std::string suffix = fmt::format(".{}-{}.tmp", ::getpid(), staging_counter.fetch_add(1));
  return folder_of(target) / hidden_name_within_limit(target.filename().native(), suffix);
}

// Takes the errno as a parameter because later calls could overwrite the global one before it is
// turned into text.
WriteError os_failure(WriteStep step, int error) {
  return WriteError{step, error, Error{std::strerror(error), ErrorKind::internal, cause_of_errno(error)}};
}

tl::unexpected<WriteError> fail_os(WriteStep step, int error) {
  return tl::unexpected(os_failure(step, error));
}

// When this gives true, errno already holds the plan's error, so callers return errno just as
// after a real failed call.
bool faulted(FaultPlan* faults, FileCall call) {
  return faults != nullptr && faults->fails(call);
}

// Returns 0 or the errno. EINVAL counts as success: it means that the descriptor's file does not
// support syncing at all.
int sync_fd(int fd, FaultPlan* faults) {
  if (faulted(faults, FileCall::sync)) return errno;
  if (::fsync(fd) != 0 && errno != EINVAL) return errno;
  return 0;
}

// A rename or link is an entry in the folder, so syncing the file alone would not make its new
// name durable.
int sync_folder_fd(const fs::path& folder, FaultPlan* faults) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = sync_fd(fd, faults);
  ::close(fd);
  // The result was saved as a value before the close, which may change errno.
  return error;
}

// All of `bytes` at the file's position, or at `offset` when one is given; 0 or the errno.
int write_all(int fd, std::span<const std::uint8_t> bytes, FaultPlan* faults,
              std::optional<std::uint64_t> offset = std::nullopt) {
  // A write may take only part of the bytes, so the loop goes on from `done`. With 10 bytes at
  // offset 100, a first pwrite of 6 is followed by one of 4 at 106. An empty span makes no call
  // and gives 0.
  size_t done = 0;
  while (done < bytes.size()) {
    // Asked before each system call, so a short write or an EINTR retry counts as a further call
    // in the plan.
    if (faulted(faults, FileCall::write)) return errno;
    // pwrite leaves the file position alone, so an append that follows an overwrite still lands at
    // the end.
    ssize_t written =
        offset ? ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(*offset + done))
               : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress without an error would repeat forever, so it is reported as EIO.
    if (written == 0) return EIO;
    done += static_cast<size_t>(written);
  }
  return 0;
}

// rename(2), or renameat2 with RENAME_NOREPLACE; where the file system lacks that, a hard link
// (which never replaces) and the removal of the old name.
int rename_path(const fs::path& from, const fs::path& to, Replace replace, FaultPlan* faults) {
  if (faulted(faults, FileCall::rename)) return errno;
  if (replace == Replace::allowed) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean that the file system or the kernel lacks the flag. Another error, such
  // as EEXIST or EXDEV, is a real answer and goes back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link fails with EEXIST when the target exists, which keeps the promise never to replace.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The permission bits of the regular file at `path`, if there is one.
std::optional<mode_t> regular_file_mode(const fs::path& path) {
  struct stat facts {};
  // lstat does not follow a final link, so a link gives no mode, just like an absent file.
  if (::lstat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
  return facts.st_mode & 07777;
}

// Flushes a file's written data to the device on a helper thread, every kStep bytes once the file
// holds kStep, so the closing fsync has only the tail left (on most disks the flush, not the
// writing, is what fsync waits for). The first failure of a flush is kept for the closing step.
class EarlyFlush {
 public:
  // 4 << 20 is 4194304 bytes, or 4 MiB.
  static constexpr std::uint64_t kStep = std::uint64_t{4} << 20;

  explicit EarlyFlush(int fd) : fd_(fd) {}
  EarlyFlush(const EarlyFlush&) = delete;
  EarlyFlush& operator=(const EarlyFlush&) = delete;
  ~EarlyFlush() { stop(); }

  // The file now holds `total` bytes.
  void wrote(std::uint64_t total) {
    // `written_`, `flushed_` and `stopping_` are shared with the helper and are accessed under
    // this mutex.
    std::lock_guard lock(mutex_);
    written_ = total;
    // Small files return here and never start a thread. With appends of 1 MiB, the fourth one
    // brings the difference to 4 MiB and starts the helper.
    if (written_ - flushed_ < kStep) return;
    // The thread stays joinable after run has returned, so a helper that gave up on an error is
    // not started again.
    if (!thread_.joinable() && !unavailable_) {
      try {
        thread_ = start_thread([this] { run(); });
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
    // After the join no other thread can touch `error_`, so it is read without the lock.
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      // The predicate is checked before sleeping, so a notification sent before the thread got
      // here is not lost.
      wake_.wait(lock, [this] { return stopping_ || written_ - flushed_ >= kStep; });
      if (stopping_) return;
      // Bytes that arrive during the flush may not be covered by it, so only the total seen now is
      // credited afterwards. If 4 MiB were written at this point and 7 MiB when the flush ends, 3
      // MiB remain and the helper waits for more.
      const std::uint64_t target = written_;
      // Released during the slow device call so that wrote, and with it append, does not wait for
      // the disk.
      lock.unlock();
      const int result = ::fdatasync(fd_);
      const int error = result == 0 ? 0 : errno;
      lock.lock();
      if (error == EINVAL) return;  // cannot be synced early; the closing fsync decides
      if (error != 0) {
        // Kept because a write-back error may be reported only once for a descriptor: a later
        // fsync could succeed although data was lost.
        error_ = error;
        return;
      }
      flushed_ = target;
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;
  bool stopping_ = false;
  bool unavailable_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace

// Lives on the heap so that moving a StagedWrite moves only the pointer. The helper thread holds
// the address of `flush`, which therefore must not change.
struct StagedWrite::State {
  fs::path target;
  fs::path staged;
  WriteOptions options;
  int fd = -1;
  bool committed = false;
  std::optional<std::array<timespec, 2>> times;  // given to the staged file before it is synced
  // Bytes appended so far; overwrite does not change it.
  std::uint64_t size = 0;
  std::optional<WriteError> sink_error;
  std::optional<EarlyFlush> flush;

  ~State() {
    flush.reset();  // the helper is done with fd before it is closed
    if (fd >= 0) ::close(fd);
    // An empty `staged` means that begin never created a file, so there is nothing to remove.
    if (!committed && !staged.empty()) ::unlink(staged.c_str());
  }

  // Only the first error is stored; later ones do not replace it.
  Result<void> keep(int error) {
    if (error == 0) return {};
    if (!sink_error) sink_error = os_failure(WriteStep::write, error);
    return tl::unexpected(sink_error->error);
  }
};

StagedWrite::StagedWrite(std::unique_ptr<State> state) : state_(std::move(state)) {}
StagedWrite::StagedWrite(StagedWrite&&) noexcept = default;
StagedWrite::~StagedWrite() = default;

// On an early return the State is destroyed with no descriptor and no staged name, so nothing is
// closed or unlinked.
WriteResult<StagedWrite> StagedWrite::begin(const fs::path& target, WriteOptions options) {
  if (auto safe = check_target(target); !safe) return tl::unexpected(safe.error());
  auto state = std::make_unique<State>();
  state->target = target;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path staged = options.staging_name ? options.staging_name(target) : default_staging_name(target);
    // O_EXCL makes the creation fail if the name exists, so a file of another writer is never
    // opened. Mode 0600 keeps the contents private until commit sets the final bits.
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      state->staged = std::move(staged);
      state->fd = fd;
      break;
    }
    // Only a taken name is worth another try; other errors would come back for the next name too.
    if (errno != EEXIST) return fail_os(WriteStep::create, errno);
  }
  // Reached without a descriptor only when all 100 names were taken.
  if (state->fd < 0) return fail_os(WriteStep::create, EEXIST);
  if (options.flush_while_writing) state->flush.emplace(state->fd);
  state->options = std::move(options);
  return StagedWrite(std::move(state));
}

Result<void> StagedWrite::append(std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  // After a failure nothing more is written: part of the bytes may already be in the file, so a
  // retry would put them there twice.
  if (s.sink_error) return tl::unexpected(s.sink_error->error);
  if (auto kept = s.keep(write_all(s.fd, bytes, s.options.faults)); !kept) return kept;
  s.size += bytes.size();
  if (s.flush) s.flush->wrote(s.size);
  return {};
}

Result<void> StagedWrite::overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  if (s.sink_error) return tl::unexpected(s.sink_error->error);
  // The flush helper is not told of these bytes; the fsync in commit covers them.
  return s.keep(write_all(s.fd, bytes, s.options.faults, offset));
}

const fs::path& StagedWrite::staged_path() const {
  return state_->staged;
}

// Only stored here, because a later write would change the modification time again.
void StagedWrite::set_times(const timespec& accessed, const timespec& modified) {
  state_->times = std::array<timespec, 2>{accessed, modified};
}

const std::optional<WriteError>& StagedWrite::sink_error() const {
  return state_->sink_error;
}

// The order matters: mode and times are set before the fsync so that it covers them, and the
// rename comes after it so that the target's name never points to unsynced contents. A commit
// closes the descriptor, so it can be called only once.
WriteResult<void> StagedWrite::commit() {
  State& s = *state_;
  FaultPlan* faults = s.options.faults;
  if (s.flush) {
    int error = s.flush->stop();
    s.flush.reset();
    if (error != 0) return fail_os(WriteStep::sync, error);
  }
  if (s.sink_error) return tl::unexpected(*s.sink_error);
  // The mode is read from the target as it stands now, not at begin. Without a file to take it
  // from, `new_mode` applies, and 0600 needs no call because the staged file was created with it.
  if (auto replaced = s.options.keep_mode ? regular_file_mode(s.target) : std::nullopt) {
    ::fchmod(s.fd, *replaced);
  } else if (s.options.new_mode != 0600) {
    ::fchmod(s.fd, s.options.new_mode);
  }
  if (s.times) ::futimens(s.fd, s.times->data());
  if (int error = sync_fd(s.fd, faults); error != 0) return fail_os(WriteStep::sync, error);
  // The member becomes -1 before the result is known, so the destructor does not close the same
  // number again, which might by then belong to another file.
  if (::close(std::exchange(s.fd, -1)) != 0) return fail_os(WriteStep::write, errno);
  if (s.options.verify) {
    if (auto verified = s.options.verify(s.staged); !verified)
      return tl::unexpected(WriteError{WriteStep::verify, 0, verified.error()});
  }
  // The target may have changed since begin checked it, for instance while a long write was
  // running.
  if (auto safe = check_target(s.target); !safe) return tl::unexpected(safe.error());
  if (int error = rename_path(s.staged, s.target, s.options.replace, faults); error != 0)
    return fail_os(WriteStep::rename, error);
  // Set before the folder sync: the staged name is gone after the rename, so the destructor must
  // not unlink it even if that sync fails.
  s.committed = true;
  if (int error = sync_folder_fd(folder_of(s.target), faults); error != 0)
    return fail_os(WriteStep::sync_folder, error);
  return {};
}

// Takes the StagedWrite by value, so its cleanup happens with this call when `produce` or commit
// fails.
static WriteResult<void> write_staged(StagedWrite staged,
                                      const std::function<Result<void>(FileSink&)>& produce) {
  auto produced = produce(staged);
  // Checked before the result of `produce`, so the errno survives, and a failed sink call counts
  // even if `produce` ignored it and returned success.
  if (staged.sink_error()) return tl::unexpected(*staged.sink_error());
  if (!produced) return tl::unexpected(WriteError{WriteStep::write, 0, produced.error()});
  return staged.commit();
}

WriteResult<void> write_file(const fs::path& target, const std::function<Result<void>(FileSink&)>& produce,
                             WriteOptions options) {
  auto staged = StagedWrite::begin(target, std::move(options));
  if (!staged) return tl::unexpected(staged.error());
  return write_staged(std::move(*staged), produce);
}

WriteResult<void> write_file(const fs::path& target, std::span<const std::uint8_t> bytes,
                             WriteOptions options) {
  return write_file(
      target, [&](FileSink& out) { return out.append(bytes); }, std::move(options));
}

namespace {

// Opens a file to be copied or moved: a regular file; a move never follows a final link. The
// caller owns the descriptor.
WriteResult<int> open_source(const fs::path& source, bool follow_link) {
  auto opened = open_for_reading(source, {.follow_link = follow_link});
  if (!opened)
    return tl::unexpected(WriteError{WriteStep::source, opened.error().os_error, opened.error().error});
  // release hands over the descriptor, so closing it is now up to copy_file or move_file.
  return opened->release();
}

// Two hard links to one file count as the same file too. Renaming one onto the other would succeed
// on Linux without removing the source name.
WriteResult<void> refuse_same_file(const fs::path& source, const fs::path& target) {
  if (!same_file(source, target)) return {};
  return tl::unexpected(WriteError{WriteStep::refused, 0,
                                   Error{"The source and the target are the same file", ErrorKind::refused}});
}

}  // namespace

WriteResult<void> copy_file(const fs::path& source, const fs::path& target, WriteOptions options) {
  if (auto safe = check_target(target); !safe) return safe;
  if (auto distinct = refuse_same_file(source, target); !distinct) return distinct;
  auto opened = open_source(source, true);
  if (!opened) return tl::unexpected(opened.error());
  const int in = *opened;
  struct stat facts {};
  ::fstat(in, &facts);
  // Replaces the caller's `new_mode`; commit uses it when no target is replaced or `keep_mode` is
  // false.
  options.new_mode = facts.st_mode & 07777;
  // Read before `options` is moved into begin.
  const bool keep_times = options.keep_times;
  int read_error = 0;
  auto staged = StagedWrite::begin(target, std::move(options));
  if (!staged) {
    ::close(in);
    return tl::unexpected(staged.error());
  }
  if (keep_times) staged->set_times(facts.st_atim, facts.st_mtim);
  auto copied = write_staged(std::move(*staged), [&](FileSink& out) -> Result<void> {
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    while (true) {
      ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        read_error = errno;
        return tl::unexpected(
            Error{std::strerror(read_error), ErrorKind::internal, cause_of_errno(read_error)});
      }
      if (got == 0) return {};
      if (auto appended = out.append({buffer.data(), static_cast<std::size_t>(got)}); !appended)
        return appended;
    }
  });
  ::close(in);
  // write_staged reports a read failure as step `write` without an errno, so the step `source` and
  // the saved errno are put back here.
  if (!copied && read_error != 0) return fail_os(WriteStep::source, read_error);
  return copied;
}

WriteResult<void> move_file(const fs::path& source, const fs::path& target, WriteOptions options) {
  if (auto safe = check_target(target); !safe) return safe;
  if (auto distinct = refuse_same_file(source, target); !distinct) return distinct;
  auto opened = open_source(source, false);
  if (!opened) return tl::unexpected(opened.error());
  const int fd = *opened;
  FaultPlan* faults = options.faults;
  // Must be read before the rename, after which the old target is no longer reachable by its name.
  const auto replaced_mode = options.replace == Replace::allowed ? regular_file_mode(target) : std::nullopt;
  // Synced before the rename so that after a crash the new name does not refer to data that never
  // reached the disk.
  if (int error = sync_fd(fd, faults); error != 0) {
    ::close(fd);
    return fail_os(WriteStep::sync, error);
  }
  int error = faults != nullptr && faults->other_volume
                  ? EXDEV
                  : rename_path(source, target, options.replace, faults);
  // The descriptor still refers to the moved file, whatever its name is now.
  if (error == 0 && replaced_mode) ::fchmod(fd, *replaced_mode);
  ::close(fd);
  if (error == EXDEV) {
    options.keep_times = true;
    auto copied = copy_file(source, target, std::move(options));
    // An error at `sync_folder` means that the target already holds the new bytes, so the move
    // goes on and removes the source.
    if (!copied && copied.error().step != WriteStep::sync_folder) return copied;
    if (::unlink(source.c_str()) != 0) {
      int unlink_error = errno;
      ::unlink(target.c_str());
      return fail_os(WriteStep::source, unlink_error);
    }
    if (int synced = sync_folder_fd(folder_of(source), faults); synced != 0)
      return fail_os(WriteStep::sync_folder, synced);
    return copied;  // the move is done; a failed sync of the target's folder is still reported
  }
  if (error != 0) return fail_os(WriteStep::rename, error);
  if (int synced = sync_folder_fd(folder_of(target), faults); synced != 0)
    return fail_os(WriteStep::sync_folder, synced);
  // One sync covers both names when they share a folder. The paths are compared as text, so two
  // spellings of one folder only cost a second sync.
  if (folder_of(source) == folder_of(target)) return {};
  if (int synced = sync_folder_fd(folder_of(source), faults); synced != 0)
    return fail_os(WriteStep::sync_folder, synced);
  return {};
}

WriteResult<void> link_file(const fs::path& source, const fs::path& target, FaultPlan* faults) {
  if (faults != nullptr && faults->other_volume) return fail_os(WriteStep::rename, EXDEV);
  if (faulted(faults, FileCall::rename)) return fail_os(WriteStep::rename, errno);
  // link fails with EEXIST for an existing target; this is reported under the step `rename`.
  if (::link(source.c_str(), target.c_str()) != 0) return fail_os(WriteStep::rename, errno);
  if (int synced = sync_folder_fd(folder_of(target), faults); synced != 0)
    return fail_os(WriteStep::sync_folder, synced);
  return {};
}

WriteResult<void> check_target(const fs::path& target) {
  // System calls take the path as a C string that ends at the first NUL, so they would act on a
  // different, shorter path.
  if (target.native().find('\0') != std::string::npos)
    return tl::unexpected(
        WriteError{WriteStep::refused, 0, Error{std::string(kNulInPathText), ErrorKind::refused}});
  struct stat facts {};
  // An lstat failure of any kind passes here; if the path is unusable, the later open or rename
  // reports it.
  if (::lstat(target.c_str(), &facts) != 0 || S_ISREG(facts.st_mode)) return {};
  if (S_ISDIR(facts.st_mode)) return fail_os(WriteStep::refused, EISDIR);
  const char* text = S_ISLNK(facts.st_mode) ? "Is a symbolic link" : "Not a regular file";
  return tl::unexpected(WriteError{WriteStep::refused, 0, Error{text, ErrorKind::refused}});
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first {
  }, second{};
  // Inode numbers are unique only within one device, so both must match.
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

Result<void> prepare_private_folder(const fs::path& named) {
  const fs::path folder = named.empty() ? fs::path(".") : named;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("Could not create {}: {}", folder.string(), error.message());
  struct stat info {};
  // lstat leaves a link to a folder alone. Only group and other bits are taken away: 0755 becomes
  // 0700, and 0500 stays as it is.
  if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & 077) != 0)
    (void)::chmod(folder.c_str(), info.st_mode & 0700);
  return {};
}

Result<void> sync_folder(const fs::path& folder) {
  if (int error = sync_folder_fd(folder, nullptr); error != 0)
    return tl::unexpected(Error{std::strerror(error), ErrorKind::internal, cause_of_errno(error)});
  return {};
}

std::size_t remove_stale_staging(const fs::path& folder,
                                 const std::function<bool(std::string_view)>& is_stale) {
  std::size_t removed = 0;
  std::error_code error;
  // A folder that cannot be opened gives the end iterator and thus 0; an error while advancing
  // ends the loop with the count so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    // is_regular_file follows links, so a link to a regular file has to be excluded separately.
    if (!it->is_regular_file(type_error) || it->is_symlink(type_error)) continue;
    if (!is_stale(it->path().filename().native())) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace velmara::platform

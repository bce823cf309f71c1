// The one file writer: every file the program creates or replaces is written in full to a staged
// file beside its target (created exclusively, no link followed, mode 0600), synced, optionally
// verified, renamed over the target (or beside it, never replacing), and the folder synced. A
// target is never truncated in place, so a failure at any step leaves the original as it was and
// no staged file behind. A target that exists and is not a regular file is refused; "same file"
// is decided by device and inode. Tests inject a FaultPlan to fail the Nth write, fsync or rename.
//
// A staged write goes: begun (staged file created) -> written (sink calls) -> committed, or
// abandoned (the staged file is removed when the StagedWrite ends without a successful commit).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/result.h"

namespace velmara::platform {

enum class FileCall { write, sync, rename };

// Makes the Nth write, fsync or rename of the writer fail with `error`, counted together from 1.
// Only tests make one; production code passes none.
class FaultPlan {
 public:
  explicit FaultPlan(std::uint64_t fail_at, int error = EIO) : fail_at_(fail_at), error_(error) {}
  // Counts the call; true when it is the one to fail (errno is set to the plan's error then).
  bool fails(FileCall call);
  bool fired() const { return fired_; }
  // Renames and hard links that would cross into another folder answer EXDEV, as between volumes.
  bool other_volume = false;

 private:
  std::uint64_t fail_at_;
  int error_;
  std::uint64_t calls_ = 0;
  bool fired_ = false;
};

enum class Replace { allowed, never };

struct WriteOptions {
  // Replace::never renames with RENAME_NOREPLACE: an existing target makes the write fail (EEXIST).
  Replace replace = Replace::allowed;
  // The staged file's path for a target, called again while the name is taken; by default
  // ".{name}.{pid}-{counter}.tmp" beside the target.
  std::function<std::filesystem::path(const std::filesystem::path& target)> staging_name = {};
  // Runs on the complete, synced staged file before it is renamed; an error abandons the write.
  std::function<Result<void>(const std::filesystem::path& staged)> verify = {};
  // Permission bits of a new target; a replaced target's bits are kept unless `keep_mode` is false
  // (a file holding a secret gets new_mode whatever stood there).
  mode_t new_mode = 0600;
  bool keep_mode = true;
  // Flushes a large staged file to the device while it is still being written, so the closing
  // fsync has only the tail left.
  bool flush_while_writing = false;
  // copy_file gives the new file the source's access and modification times (moves always do).
  bool keep_times = false;
  FaultPlan* faults = nullptr;
};

// Where a write failed. After `sync_folder` the target already holds the new bytes.
enum class WriteStep { refused, create, write, sync, verify, rename, sync_folder, source };

struct WriteError {
  WriteStep step = WriteStep::write;
  int os_error = 0;  // errno of the failed system call; 0 for a refusal or a callback's own error
  Error error;       // strerror(os_error), the refusal's text, or the callback's error
};

template <class T>
using WriteResult = tl::expected<T, WriteError>;

// Receives a file's bytes in order; bytes already received may be written over.
class FileSink {
 public:
  virtual ~FileSink() = default;
  virtual Result<void> append(std::span<const std::uint8_t> bytes) = 0;
  // Replaces received bytes from `offset` on; offset + bytes.size() stays within what was received.
  virtual Result<void> overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
};

class StagedWrite final : public FileSink {
 public:
  // Refuses an unsafe target, then creates the staged file.
  static WriteResult<StagedWrite> begin(const std::filesystem::path& target, WriteOptions options = {});

  StagedWrite(StagedWrite&&) noexcept;
  StagedWrite& operator=(StagedWrite&&) = delete;
  ~StagedWrite() override;  // removes the staged file unless committed

  // A failed call is kept: commit reports the first one with its errno.
  Result<void> append(std::span<const std::uint8_t> bytes) override;
  Result<void> overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;

  // Syncs, verifies and renames the staged file into place, then syncs the folder. On any error
  // before the rename the staged file is removed and the target is untouched.
  WriteResult<void> commit();

  const std::filesystem::path& staged_path() const;
  // The staged file takes these access and modification times when it is committed.
  void set_times(const timespec& accessed, const timespec& modified);
  // The first failure of append or overwrite, if any.
  const std::optional<WriteError>& sink_error() const;

 private:
  struct State;
  explicit StagedWrite(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Writes the target from what `produce` hands to its sink. An error of `produce` abandons the write
// (step `write`; a failed sink call is reported with its errno instead).
WriteResult<void> write_file(const std::filesystem::path& target,
                             const std::function<Result<void>(FileSink&)>& produce,
                             WriteOptions options = {});

WriteResult<void> write_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                             WriteOptions options = {});

// Copies the source's bytes to the target through a staged file; a new target takes the
// source's permission bits (and its times with `keep_times`). The source must be a regular file (a link to
// one is followed) and not the target itself.
WriteResult<void> copy_file(const std::filesystem::path& source, const std::filesystem::path& target,
                            WriteOptions options = {});

// Renames the source (never a link) to the target after syncing it; across volumes it copies
// (copy_file), then removes the source. When the source cannot be removed the copy is removed again (step
// `source`). A replaced target's permission bits are kept.
WriteResult<void> move_file(const std::filesystem::path& source, const std::filesystem::path& target,
                            WriteOptions options = {});

// A second name for the source at the target (same volume only), never replacing; the folder is synced.
WriteResult<void> link_file(const std::filesystem::path& source, const std::filesystem::path& target,
                            FaultPlan* faults = nullptr);

// Succeeds when the target is absent or a regular file; refuses a folder (EISDIR), a link and
// anything else. Every writer checks this itself; callers may check early.
WriteResult<void> check_target(const std::filesystem::path& target);

// Both paths name one file: the same device and inode, links followed. False when either is absent.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// fsync of a folder, so that renames and removals in it are durable.
Result<void> sync_folder(const std::filesystem::path& folder);

// The folder of a private file (an endpoint with a token): created with its parents, and kept to
// its owner (0700) when it is the user's; an empty path is the working folder. Fails with
// "Could not create {}: {}".
Result<void> prepare_private_folder(const std::filesystem::path& folder);

// Removes the regular files (links and folders are left) in `folder` whose names `is_stale`
// accepts: staged files that a crash left behind. Gives how many were removed.
std::size_t remove_stale_staging(const std::filesystem::path& folder,
                                 const std::function<bool(std::string_view name)>& is_stale);

}  // namespace velmara::platform

// What export, import and move share: the transfer guard over the process-wide flags, the
// same-file test, the chunked copy with its progress events, and the checks that the store's
// write-ahead log was folded in before its bytes are copied. The store is never copied while its
// pool is open, and it is put back in use on every way out.
//
// A transfer's states, each logged as "transfer: <name>" when it is entered:
//
//   idle      -> running      (begin_transfer; refused, and still idle, while a search or
//                              another transfer runs)
//   running   -> taken out    (take_store_out: slot emptied, log folded in, pool closed)
//   taken out -> copying      (copy_with_progress: an export, or a move to another volume)
//   taken out -> merging      (import_saved_data: the merge, on a connection of its own)
//   taken out | copying | merging
//             -> back in use  (put_store_back: the file opened again and in the slot)
//   any       -> idle         (~TransferGuard: transfer_running cleared)
//
// A move is refused while a search or a transfer runs but sets no flag of its own; it takes the
// store out itself after its own checkpoint and ends in use at the target, or back in use at the
// old file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "platform/file_writer.h"
#include "store/store_context.h"

namespace velmara::store {

enum class TransferState { idle, running, taken_out, copying, merging, back_in_use };

// "idle", "running", "taken out", "copying", "merging", "back in use".
std::string_view transfer_state_name(TransferState state);
void log_transfer_state(TransferState state);

// Refuses while a search or another transfer runs; on success the caller owns transfer_running.
Result<void> begin_transfer(const StoreContext& context);

// Clears transfer_running when the transfer ends, on every way out.
class TransferGuard {
 public:
  explicit TransferGuard(std::atomic<bool>& running) : running_(&running) {}
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard() {
    running_->exchange(false);
    log_transfer_state(TransferState::idle);
  }

 private:
  std::atomic<bool>* running_;
};

// True when both paths name the same file (device and inode, links followed), else a
// component-wise comparison.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

enum class CopyForm { export_copy, move_copy };

// Copies source into a staged file of the platform's writer (which syncs and places it) in 8 MiB
// chunks and reports progress at most every 200 ms. The export form stops with "Cancelled" once
// transfer_cancelled is set.
Result<void> copy_with_progress(const StoreContext& context, const std::filesystem::path& source,
                                platform::FileSink& destination, CopyForm form);

void emit_transfer_progress(const StoreContext& context, std::uint64_t done, std::uint64_t total);
void emit_move_progress(const StoreContext& context, std::uint64_t copied, std::uint64_t total);

// "PRAGMA wal_checkpoint(TRUNCATE)"; succeeds only when nothing was busy and every frame of the
// log went into the main file.
Result<void> checkpoint_fully(const PoolHandle& pool);

// After the pool is closed: the "-wal" beside the store is absent or empty.
bool wal_is_folded_in(const std::filesystem::path& store_file);

// Takes the store out of the slot, checkpoints and closes its pool; none when no store was open.
struct TakenStore {
  OpenStore store;
  Result<void> checkpoint;
};
std::optional<TakenStore> take_store_out(const StoreContext& context);

// Opens the store file again and puts it in the slot; the error is returned for logging.
Result<void> put_store_back(const StoreContext& context, const std::filesystem::path& store_file);

// fsync of the folder that holds `file`, so a rename or unlink in it is durable.
void sync_parent_folder(const std::filesystem::path& file);

}  // namespace velmara::store

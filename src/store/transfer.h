// What export, import and move share: the transfer guard over the process-wide flags, the
// same-file test, the chunked copy with its progress events, and the checks that the store's
// write-ahead log was folded in before its bytes are copied.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "core/result.h"
#include "platform/file_writer.h"
#include "store/store_context.h"

namespace velmara::store {

// Refuses while a search or another transfer runs; on success the caller owns transfer_running.
Result<void> begin_transfer(const StoreContext& context);

// Clears transfer_running when the transfer ends, on every way out.
class TransferGuard {
 public:
  explicit TransferGuard(std::atomic<bool>& running) : running_(&running) {}
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard() { running_->exchange(false); }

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

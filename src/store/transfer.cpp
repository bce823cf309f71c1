// Transfer flags, same-file test, chunked copy with throttled progress, and the
// take-out/put-back of the store around a transfer.
#include "store/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/file_open.h"
#include "platform/file_writer.h"
#include "store/store_files.h"
#include "store/store_log.h"
#include "store/store_open.h"

namespace velmara::store {

namespace fs = std::filesystem;

namespace {

// Operations that need the store's file to themselves empty the slot, work on the closed file and
// fill the slot again, and the steps they share are here. take_store_out folds in the write-ahead
// log before closing the pool, and put_store_back reopens the file through the normal migrating
// open. The copy streams into a sink that the caller began and must commit. Flags in the context
// keep transfers apart and carry a cancel request into the copy loop.
constexpr std::size_t kChunkBytes = 8'388'608;
constexpr auto kEventInterval = std::chrono::milliseconds(200);

std::string system_text(int error) {
  return std::strerror(error);
}

Result<void> copy_job(const StoreContext& context, const fs::path& source, platform::FileSink& destination,
                      CopyForm form) {
  auto in = platform::open_for_reading(source);
  if (!in) return fail("could not read {}: {}", source.string(), in.error().error.message);
  const int fd = in->fd();
  const std::uint64_t total = in->size();

  // On the heap, since 8 MiB could use up a whole thread stack.
  auto buffer = std::make_unique<std::uint8_t[]>(kChunkBytes);
  std::uint64_t copied = 0;
  auto last_event = std::chrono::steady_clock::now();
  auto emit = [&] {
    if (form == CopyForm::export_copy) {
      emit_transfer_progress(context, copied, total);
    } else {
      emit_move_progress(context, copied, total);
    }
  };
  // The first event shows 0 at once and the one at end of file shows the final count, whatever the
  // 200 ms throttle held back in between.
  emit();
  for (;;) {
    // Only an export can be cancelled, and the flag is read once per chunk, so up to 8 MiB may
    // still be written after the request.
    if (form == CopyForm::export_copy && context.transfer_cancelled.load()) return fail_text("Cancelled");
    ssize_t got = ::read(fd, buffer.get(), kChunkBytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_text(system_text(errno));
    }
    if (got == 0) {
      emit();
      break;
    }
    if (auto written = destination.append({buffer.get(), static_cast<std::size_t>(got)}); !written)
      return written;
    copied += static_cast<std::uint64_t>(got);
    auto now = std::chrono::steady_clock::now();
    if (now - last_event >= kEventInterval) {
      emit();
      last_event = now;
    }
  }
  // The total was taken when the source was opened; a source that grew or shrank during the copy
  // fails here instead of passing as complete.
  if (copied != total) return fail("copied {} of {} bytes", copied, total);
  return {};
}

void emit_event(const StoreContext& context, std::string_view event, const Json& payload) {
  if (context.events == nullptr) return;
  // An exception from the listener would otherwise reach copy_with_progress and end the copy.
  try {
    context.events->emit(event, payload);
  } catch (...) {
    // Progress is fire-and-forget.
  }
}

}  // namespace

std::string_view transfer_state_name(TransferState state) {
  switch (state) {
    case TransferState::idle:
      return "idle";
    case TransferState::running:
      return "running";
    case TransferState::taken_out:
      return "taken out";
    case TransferState::copying:
      return "copying";
    case TransferState::merging:
      return "merging";
    case TransferState::back_in_use:
      return "back in use";
  }
  return "unknown";
}

void log_transfer_state(TransferState state) {
  store_log().info("transfer: {}", transfer_state_name(state));
}

Result<void> begin_transfer(const StoreContext& context) {
  if (context.search_running.load()) return fail_text("A search is running. Try again once it has finished.");
  // The exchange tests and claims in one step, so of two simultaneous callers one is refused. The
  // cancel flag is cleared only after the claim, so a refused call can't wipe out a cancel meant
  // for the running transfer.
  if (context.transfer_running.exchange(true)) return fail_text("An import or export is already running.");
  context.transfer_cancelled.exchange(false);
  log_transfer_state(TransferState::running);
  return {};
}

// File identity catches links and other names for one file; comparing the paths still gives an
// answer when a file doesn't exist yet.
bool same_file_path(const fs::path& a, const fs::path& b) {
  return platform::same_file(a, b) || paths_equal(a, b);
}

// Exceptions, such as a failed buffer allocation, become ordinary errors, so callers reach their
// own undo steps.
Result<void> copy_with_progress(const StoreContext& context, const fs::path& source,
                                platform::FileSink& destination, CopyForm form) {
  log_transfer_state(TransferState::copying);
  try {
    return copy_job(context, source, destination, form);
  } catch (const std::exception& crash) {
    return fail("copy stopped: {}", crash.what());
  } catch (...) {
    return fail_text("copy stopped: unknown error");
  }
}

void emit_transfer_progress(const StoreContext& context, std::uint64_t done, std::uint64_t total) {
  Json payload;
  payload["done"] = done;
  payload["total"] = total;
  emit_event(context, "velmara-transfer-progress", payload);
}

void emit_move_progress(const StoreContext& context, std::uint64_t copied, std::uint64_t total) {
  Json payload;
  payload["copied"] = copied;
  payload["total"] = total;
  emit_event(context, "velmara-move-progress", payload);
}

// Commits still in the "-wal" file would be lost if the main file were linked or copied alone. The
// answer row holds busy, log pages and checkpointed pages: 0, 0, 0 passes, while 1, 120, 80 fails.
Result<void> checkpoint_fully(const PoolHandle& pool) {
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  auto stmt = (*connection)->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return tl::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return fail_text("the checkpoint gave no answer");
  std::int64_t busy = stmt->column_int(0);
  std::int64_t log = stmt->column_int(1);
  std::int64_t checkpointed = stmt->column_int(2);
  if (busy != 0 || log != checkpointed) {
    return fail("the write-ahead log could not be folded in ({} of {} pages, busy {})", checkpointed, log,
                busy);
  }
  return {};
}

bool wal_is_folded_in(const fs::path& store_file) {
  struct stat info {};
  fs::path wal = side_file(store_file, "-wal");
  // A missing log counts as folded in; any other stat error counts as not, so an unknown state
  // stops the move.
  if (::stat(wal.c_str(), &info) != 0) return errno == ENOENT;
  return info.st_size == 0;
}

std::optional<TakenStore> take_store_out(const StoreContext& context) {
  // The slot is emptied first so that no new user gets the pool. A failed checkpoint doesn't stop
  // the closing; it is kept in the result for the caller to judge.
  auto taken = context.state.replace(std::nullopt);
  if (!taken) return std::nullopt;
  TakenStore result{std::move(*taken), {}};
  result.checkpoint = checkpoint_fully(result.store.pool);
  close_and_wait(result.store.pool);
  log_transfer_state(TransferState::taken_out);
  return result;
}

// On failure the slot stays as it was, which is empty after take_store_out.
Result<void> put_store_back(const StoreContext& context, const fs::path& store_file) {
  auto reopened = open_pool_and_migrate(store_file);
  if (!reopened) return tl::unexpected(reopened.error());
  context.state.replace(std::move(*reopened));
  log_transfer_state(TransferState::back_in_use);
  return {};
}

// A rename or removal survives a power cut only once its folder is synced. A bare file name has an
// empty parent, which stands for the current folder.
void sync_parent_folder(const fs::path& file) {
  fs::path folder = file.parent_path();
  (void)platform::sync_folder(folder.empty() ? fs::path(".") : folder);
}

}  // namespace velmara::store

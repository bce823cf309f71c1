// Moving the store: switching to an existing file, starting a new one, or carrying the open
// store to another folder. Within one volume the file is hard-linked at the target (instant)
// and the old name removed only once the location file names the target, so a crash at any
// point leaves a complete store where the location file points.
#include <unistd.h>

#include "platform/file_writer.h"
#include "store/store_files.h"
#include "store/store_log.h"
#include "store/store_open.h"
#include "store/store_transfers.h"
#include "store/transfer.h"
#include "text/utf8.h"

namespace velmara::store {

namespace fs = std::filesystem;

namespace {

Result<std::int64_t> count_files(const PoolHandle& pool) {
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  auto count = (*connection)->query_int("SELECT COUNT(*) FROM files");
  if (!count) return tl::unexpected(count.error());
  return count->value_or(0);
}

// Puts the store file at `target`, never replacing: a hard link on the same volume, else a copy
// through the staged name "-moving" that is renamed into place once complete and synced.
Result<void> place_at_target(const StoreContext& context, const fs::path& old_path, const fs::path& target) {
  fs::path staging_name = side_file(target, "-moving");
  ::unlink(staging_name.c_str());  // left by an interrupted move
  auto linked = platform::link_file(old_path, target, context.write_faults);
  if (linked || linked.error().step == platform::WriteStep::sync_folder) return {};
  auto staging =
      platform::StagedWrite::begin(target, {.replace = platform::Replace::never,
                                            .staging_name = [&](const fs::path&) { return staging_name; },
                                            .new_mode = 0644,
                                            .faults = context.write_faults});
  if (!staging) return fail("could not write {}: {}", staging_name.string(), staging.error().error.message);
  auto copied = copy_with_progress(context, old_path, *staging, CopyForm::move_copy);
  if (!copied) return copied;
  if (auto placed = staging->commit(); !placed && placed.error().step != platform::WriteStep::sync_folder) {
    if (placed.error().step == platform::WriteStep::rename)
      return fail("could not write {}: {}", target.string(), placed.error().error.message);
    return fail_text(placed.error().error.message);
  }
  return {};
}

// Carries the open store and its rows to `target` (steps after the checks).
Result<void> move_open_store(const StoreContext& context, const PoolHandle& pool,
                             const fs::path& target_folder, const fs::path& target) {
  auto old_count = count_files(pool);
  if (!old_count) return tl::unexpected(old_count.error());
  auto old_path = context.state.path();
  if (!old_path) return fail_text("no saved audio data path");
  if (auto checkpoint = checkpoint_fully(pool); !checkpoint) return checkpoint;

  if (auto taken = context.state.replace(std::nullopt)) close_and_wait(taken->pool);
  log_transfer_state(TransferState::taken_out);
  auto give_back_old = [&](Error cause) -> Result<void> {
    if (auto reopened = put_store_back(context, *old_path); !reopened) {
      store_log().warn("velmara.sqlite: could not reopen {}: {}", old_path->string(),
                       reopened.error().message);
    }
    return fail("could not move saved audio data to {}: {}", target_folder.string(), cause.message);
  };
  if (!wal_is_folded_in(*old_path)) {
    return give_back_old(Error{"the write-ahead log could not be folded into the store"});
  }

  if (auto placed = place_at_target(context, *old_path, target); !placed)
    return give_back_old(placed.error());
  // From here a failure removes what is at the target (the old file is untouched) and reopens the old store.
  auto undo = [&](Error cause) {
    remove_side_files(target);
    sync_parent_folder(target);
    return give_back_old(std::move(cause));
  };
  auto opened = open_pool_and_migrate(target);
  if (!opened) return undo(opened.error());
  auto new_count = count_files(opened->pool);
  if (!new_count || *new_count != *old_count) {
    Error cause = !new_count ? new_count.error()
                             : Error{fmt::format("the copy has {} files, not {}", *new_count, *old_count)};
    close_and_wait(opened->pool);
    return undo(std::move(cause));
  }
  if (auto stored = set_saved_data_folder(context, target_folder); !stored) {
    close_and_wait(opened->pool);
    remove_side_files(target);
    sync_parent_folder(target);
    if (auto reopened = put_store_back(context, *old_path); !reopened) {
      store_log().warn("velmara.sqlite: could not reopen {}: {}", old_path->string(),
                       reopened.error().message);
    }
    return stored;
  }
  context.state.replace(std::move(*opened));
  remove_side_files(*old_path);
  sync_parent_folder(*old_path);
  store_log().info("velmara.sqlite: moved to {} ({} files)", target.string(), *old_count);
  return {};
}

}  // namespace

Result<SavedDataInfo> move_saved_data(const StoreContext& context, const MoveRequest& request) {
  fs::path target_folder = request.folder.value_or(context.app_data_dir);
  if (context.search_running.load()) {
    return fail_text("A search is running. Move the saved audio data once it has finished.");
  }
  if (context.transfer_running.load()) {
    return fail_text("An import or export is running. Move the saved audio data once it has finished.");
  }
  if (!text::is_valid_utf8(target_folder.native())) {
    return fail("The folder name {} isn't valid UTF-8 text; choose or rename the folder",
                target_folder.string());
  }
  if (paths_equal(target_folder, context.app_data_dir)) {
    std::error_code ec;
    fs::create_directories(target_folder, ec);
    if (ec) return fail_text(ec.message());
  }
  std::error_code ec;
  if (!fs::is_directory(target_folder, ec)) return fail("{} is not a folder", target_folder.string());
  fs::path target = target_folder / kStoreFileName;

  // The same file by device and inode: the folder may be reached through a link or another name.
  auto current = context.state.snapshot();
  if (current && (paths_equal(current->path, target) || platform::same_file(current->path, target))) {
    if (auto stored = set_saved_data_folder(context, target_folder); !stored)
      return tl::unexpected(stored.error());
    return saved_data_info(context);
  }
  if (metadata_readable(target) && request.replace) {
    if (auto trashed = trash_saved_data_files(context, target); !trashed)
      return tl::unexpected(trashed.error());
    store_log().info("velmara.sqlite: {} moved to the Trash, to be replaced", target.string());
  }
  if (metadata_readable(target)) {
    if (!request.use_existing) return fail("{} already has saved audio data", target_folder.string());
    auto opened = open_pool_and_migrate(target);
    if (!opened) return tl::unexpected(opened.error());
    if (auto stored = set_saved_data_folder(context, target_folder); !stored) {
      close_and_wait(opened->pool);
      return tl::unexpected(stored.error());
    }
    if (auto old = context.state.replace(std::move(*opened))) close_and_wait(old->pool);
    store_log().info("velmara.sqlite: now using {}", target.string());
    return saved_data_info(context);
  }
  PoolHandle pool = context.state.pool();
  if (!pool) {
    auto opened = open_pool_and_migrate(target);
    if (!opened) return tl::unexpected(opened.error());
    if (auto stored = set_saved_data_folder(context, target_folder); !stored) {
      close_and_wait(opened->pool);
      return tl::unexpected(stored.error());
    }
    context.state.replace(std::move(*opened));
    store_log().info("velmara.sqlite: started a new file at {}", target.string());
    return saved_data_info(context);
  }
  auto moved = move_open_store(context, pool, target_folder, target);
  pool.reset();
  if (!moved) return tl::unexpected(moved.error());
  return saved_data_info(context);
}

}  // namespace velmara::store

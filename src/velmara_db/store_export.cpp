// Exporting the store: the store is closed while its bytes are copied to a staging file beside
// the destination, which replaces the destination only once complete and synced, so a failed or
// cancelled export leaves the user's previous file in place.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "velmara_db/store_files.h"
#include "velmara_db/store_log.h"
#include "velmara_db/store_open.h"
#include "velmara_db/store_transfers.h"
#include "velmara_db/transfer.h"

namespace velmara::velmara_db {

namespace fs = std::filesystem;

namespace {

// Reserves a new, empty staging file in the destination's folder.
Result<fs::path> reserve_staging(const fs::path& destination) {
  // A bare file name has no parent, so the current folder is used. Staying in the destination's
  // folder lets the later rename replace the file within one file system.
  fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  std::string pattern = (folder / ("." + destination.filename().string() + ".export-XXXXXX")).native();
  // mkostemp creates the file and writes the chosen name over the X's in pattern, which is why
  // pattern is returned as the path.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail("could not write {}: {}", destination.string(), std::strerror(errno));
  ::close(fd);
  return fs::path(pattern);
}

}  // namespace

Result<std::uint64_t> export_saved_data(const StoreContext& context, const fs::path& destination) {
  if (auto begun = begin_transfer(context); !begun) return tl::unexpected(begun.error());
  TransferGuard guard(context.transfer_running);

  auto store_path = context.state.path();
  if (!store_path) return fail_text("Saved audio data isn't available");
  // The final rename would replace whatever stands at the destination, so the store's own files
  // are refused before anything is touched.
  for (std::string_view suffix : {"", "-wal", "-shm", "-migrate", "-journal"}) {
    if (same_file_path(side_file(*store_path, suffix), destination)) {
      return fail_text("That's the saved audio data itself. Choose another name or folder.");
    }
  }
  std::error_code ec;
  // is_directory follows links, so a link to a folder is refused too.
  if (fs::exists(fs::symlink_status(destination, ec)) && fs::is_directory(destination, ec)) {
    return fail("couldn't replace {}: {}", destination.string(), std::strerror(EISDIR));
  }
  // Staging is reserved while the store is still in place, so an unwritable folder fails without
  // interrupting its use.
  auto staging = reserve_staging(destination);
  if (!staging) return fail("couldn't export to {}: {}", destination.string(), staging.error().message);

  auto taken = take_store_out(context);
  // Both ways out after take_store_out call this. A failed reopen is only logged, so it doesn't
  // change the result of the export.
  auto reopen = [&] {
    if (auto reopened = put_store_back(context, *store_path); !reopened) {
      store_log().error("Couldn't reopen saved audio data after the export: {}", reopened.error().message);
    }
  };
  // Only the main file is copied, so commits still sitting in the write-ahead log would be missing
  // from the export.
  if (!wal_is_folded_in(*store_path)) {
    reopen();
    ::unlink(staging->c_str());
    return fail("couldn't export to {}: the write-ahead log could not be folded into the store",
                destination.string());
  }

  auto started = std::chrono::steady_clock::now();
  auto copied = copy_with_progress(context, *store_path, *staging, CopyForm::export_copy);
  // The store comes back before the copy's result is examined, since the remaining steps need only
  // the staging file.
  reopen();
  if (!copied) {
    ::unlink(staging->c_str());
    if (context.transfer_cancelled.load()) return fail_text("Cancelled");
    return fail("couldn't export to {}: {}", destination.string(), copied.error().message);
  }
  if (::rename(staging->c_str(), destination.c_str()) != 0) {
    // errno is saved first because unlink may overwrite it.
    int error = errno;
    ::unlink(staging->c_str());
    return fail("couldn't replace {}: {}", destination.string(), std::strerror(error));
  }
  sync_parent_folder(destination);
  std::uint64_t size = 0;
  // The export is already in place, so an unreadable size is reported as 0 and not as a failure.
  if (auto length = fs::file_size(destination, ec); !ec) size = length;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  store_log().info("Saved audio data exported to {} ({} bytes) in {:.1f} s", destination.string(), size,
                   seconds);
  return size;
}

}  // namespace velmara::velmara_db

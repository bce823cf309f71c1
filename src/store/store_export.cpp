// Exporting the store: the store is closed while its bytes are copied to a staged file of the
// platform's writer beside the destination, which replaces the destination only once complete and
// synced, so a failed or cancelled export leaves the user's previous file in place. A destination
// that is not a regular file (a folder, a device, a link) is refused before the store is closed.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "platform/file_writer.h"
#include "platform/random.h"
#include "store/store_files.h"
#include "store/store_log.h"
#include "store/store_open.h"
#include "store/store_transfers.h"
#include "store/transfer.h"

namespace velmara::store {

namespace fs = std::filesystem;

namespace {

// ".{name}.export-XXXXXX": the staged copy beside the destination.
fs::path export_staging_name(const fs::path& destination) {
  auto random = platform::random_hex(3);
  return destination.parent_path() /
         fmt::format(".{}.export-{}", destination.filename().string(), random ? *random : "000000");
}

// A staged copy an interrupted export left: "." + any name + ".export-" + six letters or digits.
bool is_stale_export(std::string_view name) {
  constexpr std::string_view kMarker = ".export-";
  auto marker = name.rfind(kMarker);
  if (name.size() < 2 || name[0] != '.' || marker == std::string_view::npos || marker == 0) return false;
  auto tail = name.substr(marker + kMarker.size());
  return tail.size() == 6 && std::all_of(tail.begin(), tail.end(),
                                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

}  // namespace

Result<std::uint64_t> export_saved_data(const StoreContext& context, const fs::path& destination) {
  if (auto begun = begin_transfer(context); !begun) return tl::unexpected(begun.error());
  TransferGuard guard(context.transfer_running);

  auto store_path = context.state.path();
  if (!store_path) return fail_text("Saved audio data isn't available");
  for (std::string_view suffix : {"", "-wal", "-shm", "-migrate", "-journal"}) {
    if (same_file_path(side_file(*store_path, suffix), destination)) {
      return fail_text("That's the saved audio data itself. Choose another name or folder.");
    }
  }
  fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  platform::remove_stale_staging(folder, is_stale_export);
  auto staging = platform::StagedWrite::begin(
      destination, {.staging_name = export_staging_name, .faults = context.write_faults});
  if (!staging) {
    const platform::WriteError& failure = staging.error();
    if (failure.step == platform::WriteStep::refused)
      return fail("couldn't replace {}: {}", destination.string(), failure.error.message);
    return fail("couldn't export to {}: could not write {}: {}", destination.string(), destination.string(),
                failure.error.message);
  }

  auto taken = take_store_out(context);
  auto reopen = [&] {
    if (auto reopened = put_store_back(context, *store_path); !reopened) {
      store_log().error("Couldn't reopen saved audio data after the export: {}", reopened.error().message);
    }
  };
  if (!wal_is_folded_in(*store_path)) {
    reopen();
    return fail("couldn't export to {}: the write-ahead log could not be folded into the store",
                destination.string());
  }

  auto started = std::chrono::steady_clock::now();
  auto copied = copy_with_progress(context, *store_path, *staging, CopyForm::export_copy);
  reopen();
  if (!copied) {
    if (context.transfer_cancelled.load()) return fail_text("Cancelled");
    return fail("couldn't export to {}: {}", destination.string(), copied.error().message);
  }
  if (auto placed = staging->commit(); !placed) {
    const platform::WriteError& failure = placed.error();
    switch (failure.step) {
      case platform::WriteStep::sync_folder:
        break;  // the copy is in place; only the folder's flush failed
      case platform::WriteStep::refused:
      case platform::WriteStep::rename:
        return fail("couldn't replace {}: {}", destination.string(), failure.error.message);
      default:
        return fail("couldn't export to {}: {}", destination.string(), failure.error.message);
    }
  }
  std::error_code ec;
  std::uint64_t size = 0;
  if (auto length = fs::file_size(destination, ec); !ec) size = length;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  store_log().info("Saved audio data exported to {} ({} bytes) in {:.1f} s", destination.string(), size,
                   seconds);
  return size;
}

}  // namespace velmara::store

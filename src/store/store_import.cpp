// Importing another saved-audio-data file: the store is taken out of use, the merge runs on a
// connection of its own, and the store is opened again on every way out.
#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/file_open.h"
#include "store/merge.h"
#include "store/store_files.h"
#include "store/store_log.h"
#include "store/store_open.h"
#include "store/store_transfers.h"
#include "store/transfer.h"

namespace velmara::store {

namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t kLargeImportBytes = 1'000'000'000;
}

void to_json(Json& json, const ImportResult& result) {
  json = Json::object();
  json["files"] = result.files;
  json["seconds"] = result.seconds;
}

Result<ImportResult> import_saved_data(const StoreContext& context, const fs::path& chosen) {
  if (auto begun = begin_transfer(context); !begun) return tl::unexpected(begun.error());
  TransferGuard guard(context.transfer_running);

  auto store_path = context.state.path();
  if (!store_path) return fail_text("Saved audio data isn't available");
  if (same_file_path(chosen, *store_path))
    return fail_text("That's the saved audio data Velmara is using now.");

  // Opened before the store goes out of use, with O_NONBLOCK: a FIFO or a device is refused here
  // instead of blocking the merge (and with it every later transfer) for ever.
  auto chosen_file = platform::open_for_reading(chosen);
  if (!chosen_file) return fail("couldn't read {}: {}", chosen.string(), chosen_file.error().error.message);

  take_store_out(context);
  auto started = std::chrono::steady_clock::now();
  auto result = [&]() -> Result<ImportResult> {
    const std::uint64_t size = chosen_file->size();
    if (size >= kLargeImportBytes) {
      // The copy an earlier version left beside the store goes, but never the chosen file.
      if (size > saved_data_bytes(*store_path)) {
        remove_side_files(side_file(*store_path, "-import"),
                          [&](const fs::path& name) { return same_file_path(name, chosen); });
      }
      store_log().info("Import: no room for a copy of {}, reading it directly", chosen.string());
    }
    log_transfer_state(TransferState::merging);
    auto files = merge_saved_data(context, *store_path, chosen, ProgressWindow{0, 950});
    if (!files) return tl::unexpected(files.error());
    emit_transfer_progress(context, 1000, 1000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return ImportResult{*files, seconds};
  }();

  if (auto reopened = put_store_back(context, *store_path); !reopened) {
    store_log().error("Couldn't reopen saved audio data after the import: {}", reopened.error().message);
  }
  if (result) {
    store_log().info("Imported saved audio data from {} ({} files) in {:.1f} s", chosen.string(),
                     result->files, result->seconds);
  }
  return result;
}

}  // namespace velmara::store

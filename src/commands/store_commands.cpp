// The saved-audio-data commands of the preferences page and the results: information, counts,
// checks of a picked file, move, export, import, forgetting, reset, and clearing the fingerprints of selected
// records. Store work runs on the blocking pool.
#include "runtime/blocking_pool.h"
#include "commands/args.h"
#include "commands/command_table.h"
#include "store/forget.h"
#include "store/selected_records.h"
#include "store/store_info.h"
#include "store/store_log.h"
#include "store/store_open.h"
#include "store/store_transfers.h"

namespace velmara::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using store::StoreContext;

namespace {

// Registers an asynchronous command whose body is blocking store work taking its arguments.
template <class Body>
void add_store_command(CommandTable& table, std::string name, Body body) {
  // `body` is copied into the registered closure and called on a pool thread with the command's
  // own arguments. It is a plain function that can't await, so a command that needs the AppState
  // lock is registered with add_async directly.
  table.add_async(std::move(name),
                  [body](const Args& args, CommandContext& context) -> asio::awaitable<Result<Json>> {
                    // Checked ahead of each body, so even commands that ignore the store, such as
                    // velmara_check_file, answer this error when there is none.
                    if (context.store == nullptr) co_return fail_text("Saved audio data isn't available");
                    StoreContext& store = *context.store;
                    // Captures by reference: `args` and `store` stay valid because the coroutine
                    // is suspended here until the work is done.
                    auto work = [&] { return body(args, store); };
                    co_return co_await runtime::on_blocking_pool(context.blocking, work);
                  });
}

// Works for any type with a `to_json(Json&, const T&)` that lookup finds through its argument;
// other types fail to compile.
Json to_json_value(const auto& record) {
  Json json;
  to_json(json, record);
  return json;
}

// Runs in two blocking steps: record ids are mapped to paths through the open database, then the
// fingerprints saved under those paths are cleared in the store.
asio::awaitable<Result<Json>> clear_selected_fingerprints(const Args& args, CommandContext& context) {
  auto rows = args.required<std::vector<std::uint64_t>>("rows");
  if (!rows) co_return tl::unexpected(rows.error());
  auto& log = store::commands_log();
  log.info("Clearing fingerprints from velmara.sqlite for {} selected records", rows->size());
  // Taken and checked before AppState is awaited, so a missing store answers at once without
  // queueing for the lock.
  store::PoolHandle store = context.store != nullptr ? context.store->state.pool() : nullptr;
  if (!store) co_return fail_text("velmara.sqlite is not available");
  // Declared outside the block so that the result outlives the lock; the empty array is only a
  // starting value, replaced by the assignment inside.
  Result<Json> mapped = Json::array();
  {
    // AppState is held only while ids are mapped to paths, never while the store is written.
    auto state = co_await context.state->lock();
    sources::DbPool pool = state->database.pool;
    if (!pool) co_return fail_text("No database is open");
    // The paths travel as a JSON array to fit Result<Json> and are turned back into strings once
    // the lock is released.
    auto map_ids = [&]() -> Result<Json> {
      auto paths = store::record_store_paths(pool, *rows);
      if (!paths) return tl::unexpected(paths.error());
      return Json(*paths);
    };
    // The lock is held across this await, so other commands that need AppState wait until the ids
    // are mapped.
    mapped = co_await runtime::on_blocking_pool(context.blocking, map_ids);
  }
  if (!mapped) co_return tl::unexpected(mapped.error());
  auto paths = mapped->get<std::vector<std::string>>();
  auto clear = [&]() -> Result<Json> {
    auto cleared = store::clear_saved_fingerprints(store, paths);
    if (!cleared) return tl::unexpected(cleared.error());
    store::commands_log().info("Cleared {} fingerprints", *cleared);
    return Json(nullptr);
  };
  co_return co_await runtime::on_blocking_pool(context.blocking, clear);
}

}  // namespace

void register_store_commands(CommandTable& table) {
  add_store_command(table, "velmara_info", [](const Args&, StoreContext& store) -> Result<Json> {
    return to_json_value(store::saved_data_info(store));
  });
  // A failure to open is the answer here, not a command error: null when the saved data opens,
  // otherwise the message as a string.
  add_store_command(table, "velmara_problem", [](const Args&, StoreContext& store) -> Result<Json> {
    auto opened = store::open_saved_data(store);
    return opened ? Json(nullptr) : Json(opened.error().message);
  });
  // A failed count answers null and its error text is dropped.
  add_store_command(table, "velmara_counts", [](const Args&, StoreContext& store) -> Result<Json> {
    auto counts = store::count_saved_data(store, store.state.pool());
    return counts ? to_json_value(*counts) : Json(nullptr);
  });
  add_store_command(table, "velmara_check_folder", [](const Args& args, StoreContext& store) -> Result<Json> {
    auto folder = args.required<std::string>("folder");
    if (!folder) return tl::unexpected(folder.error());
    return to_json_value(store::check_saved_data_folder(store, *folder));
  });
  // Unlike velmara_check_folder, which describes what it found in its reply, this answers null for
  // a file that passes and a command error for one that doesn't.
  add_store_command(table, "velmara_check_file", [](const Args& args, StoreContext&) -> Result<Json> {
    auto path = args.required<std::string>("path");
    if (!path) return tl::unexpected(path.error());
    auto checked = store::check_saved_data_file(*path);
    if (!checked) return tl::unexpected(checked.error());
    return Json(nullptr);
  });
  add_store_command(table, "velmara_pending_updates", [](const Args& args, StoreContext&) -> Result<Json> {
    auto folder = args.required<std::string>("folder");
    if (!folder) return tl::unexpected(folder.error());
    return store::count_pending_updates(*folder);
  });
  add_store_command(table, "velmara_move", [](const Args& args, StoreContext& store) -> Result<Json> {
    auto folder = args.optional<std::string>("folder");
    if (!folder) return tl::unexpected(folder.error());
    auto use_existing = args.required<bool>("useExisting");
    if (!use_existing) return tl::unexpected(use_existing.error());
    auto replace = args.optional<bool>("replace");
    if (!replace) return tl::unexpected(replace.error());
    // `useExisting` must be given, while a missing `replace` means false.
    store::MoveRequest request{std::nullopt, *use_existing, replace->value_or(false)};
    // The outer dereference opens the optional inside the Result. A folder that wasn't sent stays
    // nullopt in the request, which is distinct from an empty string, passed on as an empty path.
    if (*folder) request.folder = fs::path(**folder);
    auto moved = store::move_saved_data(store, request);
    if (!moved) return tl::unexpected(moved.error());
    return to_json_value(*moved);
  });
  // Answers the size that the export returned.
  add_store_command(table, "velmara_export", [](const Args& args, StoreContext& store) -> Result<Json> {
    auto path = args.required<std::string>("path");
    if (!path) return tl::unexpected(path.error());
    auto size = store::export_saved_data(store, *path);
    if (!size) return tl::unexpected(size.error());
    return *size;
  });
  add_store_command(table, "velmara_import", [](const Args& args, StoreContext& store) -> Result<Json> {
    auto path = args.required<std::string>("path");
    if (!path) return tl::unexpected(path.error());
    auto imported = store::import_saved_data(store, *path);
    if (!imported) return tl::unexpected(imported.error());
    return to_json_value(*imported);
  });
  add_store_command(table, "velmara_forget_missing", [](const Args&, StoreContext& store) -> Result<Json> {
    store::PoolHandle pool = store.state.pool();
    if (!pool) return fail_text("Saved audio data is not available");
    auto scan = store::forget_missing_files(store, pool);
    if (!scan) return tl::unexpected(scan.error());
    // Drives that aren't connected are no failure: the log gives their number, and the scan result
    // goes back to the page.
    store::commands_log().info("Forget Missing Files: {} forgotten, {} drives not connected",
                                    scan->removed, scan->offline.size());
    return to_json_value(*scan);
  });
  add_store_command(
      table, "velmara_finish_forget", [](const Args& args, StoreContext& store) -> Result<Json> {
        auto roots = args.required<std::vector<std::string>>("roots");
        if (!roots) return tl::unexpected(roots.error());
        store::PoolHandle pool = store.state.pool();
        if (!pool) return fail_text("Saved audio data is not available");
        // Forgetting comes before compacting, so that the space of the removed entries can be
        // reclaimed in the same run. If compacting fails, the command answers an error although
        // the forgetting has already succeeded.
        auto removed = store::forget_drive_roots(pool, *roots);
        if (!removed) return tl::unexpected(removed.error());
        auto started = std::chrono::steady_clock::now();
        auto compacted = store::compact_saved_data(store, pool);
        if (!compacted) return tl::unexpected(compacted.error());
        // False means success without a compaction, so no time is logged. The timer starts after
        // the forgetting and covers the compaction alone.
        if (*compacted) {
          store::commands_log().info(
              "velmara.sqlite compacted in {:.1f} s",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        // A pair: the number forgotten, then the store's information, read after compaction so
        // that it shows the final state.
        return Json::array({*removed, to_json_value(store::saved_data_info(store))});
      });
  // Resets the saved data as a whole, with no selection, and answers the information read
  // afterwards. Clearing chosen records is the separate command below.
  add_store_command(table, "clear_fingerprints", [](const Args&, StoreContext& store) -> Result<Json> {
    auto reset = store::reset_saved_data(store);
    if (!reset) return tl::unexpected(reset.error());
    return to_json_value(store::saved_data_info(store));
  });
  table.add_async("clear_selected_fingerprints", clear_selected_fingerprints);
}

}  // namespace velmara::commands

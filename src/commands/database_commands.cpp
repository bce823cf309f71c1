// get_columns, check_legacy_data, find_legacy_databases, remove_legacy_data,
// and test_server_database. Database work runs on the blocking pool; the
// application state is held only as long as each command's rules say.
#include "runtime/blocking_pool.h"
#include "commands/args.h"
#include "commands/command_table.h"
#include "sources/columns.h"
#include "sources/database_log.h"
#include "sources/legacy_cleanup.h"
#include "sources/server_listing.h"

namespace velmara::commands {
namespace {

namespace asio = boost::asio;

// Swallows events, so work that takes an EventSink by reference can run when the context has no
// sink.
class NullSink : public core::EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

// Turns the context's nullable pointer into a reference that holds for a whole run: the fallback
// is one static object, which outlives the coroutine that passes it on.
core::EventSink& sink_of(CommandContext& context) {
  static NullSink none;
  return context.events != nullptr ? *context.events : none;
}

Json legacy_json(const std::vector<sources::LegacyDatabase>& found) {
  Json out = Json::array();
  for (const auto& entry : found) {
    out.push_back(Json{{"path", entry.path}, {"name", entry.name}, {"columns", entry.columns}});
  }
  return out;
}

asio::awaitable<Result<Json>> get_columns(const Args&, CommandContext& context) {
  // The guard lives in the coroutine's frame until the reply, so the state stays locked while the
  // pool thread reads the columns.
  auto state = co_await context.state->lock();
  sources::DbPool pool = state->database.pool;
  if (!pool) co_return tl::unexpected(sources::config_error("No database connection available"));
  sources::database_log().debug("Fetching columns from database");
  // The job can borrow `pool` by reference because the coroutine waits for it with its locals kept
  // in the frame.
  auto read = [&] { return sources::table_columns(pool); };
  auto columns = co_await runtime::on_blocking_pool(context.blocking, read);
  if (!columns) co_return tl::unexpected(columns.error());
  co_return Json(*columns);
}

asio::awaitable<Result<Json>> check_legacy_data(const Args&, CommandContext& context) {
  auto state = co_await context.state->lock();
  // Works on the live database state, not on a copy, so the guard above must be held until the job
  // is done.
  auto check = [&] { return sources::check_legacy_data(state->database); };
  auto columns = co_await runtime::on_blocking_pool(context.blocking, check);
  if (!columns) co_return tl::unexpected(columns.error());
  co_return Json(*columns);
}

asio::awaitable<Result<Json>> find_legacy_databases(const Args&, CommandContext& context) {
  std::string url;
  {
    // The inner block drops the lock as soon as the address is copied, so the search below holds
    // up no other command that needs the state.
    auto state = co_await context.state->lock();
    url = state->database.url;
  }
  auto find = [&] { return sources::find_legacy_databases(url); };
  auto found = co_await runtime::on_blocking_pool(context.blocking, find);
  if (!found) co_return tl::unexpected(found.error());
  co_return legacy_json(*found);
}

asio::awaitable<Result<Json>> remove_legacy_data(const Args& args, CommandContext& context) {
  // Read before the begin step, so a call without a readable `all` starts no removal.
  auto all = args.required<bool>("all");
  if (!all) co_return tl::unexpected(all.error());
  auto begin = [] { return sources::begin_legacy_removal(); };
  auto started = co_await runtime::on_blocking_pool(context.blocking, begin);
  if (!started) co_return tl::unexpected(started.error());
  sources::OpenSource open;
  {
    auto state = co_await context.state->lock();
    // Address and pool are copied together under one lock, after the begin step has succeeded. The
    // lock is gone before the removal runs, which therefore works on the source that was open at
    // this moment.
    open = sources::OpenSource{state->database.url, state->database.pool};
  }
  auto remove = [&] { return sources::remove_legacy_data(*all, open, sink_of(context)); };
  auto report = co_await runtime::on_blocking_pool(context.blocking, remove);
  if (!report) co_return tl::unexpected(report.error());
  co_return Json(*report);
}

asio::awaitable<Result<Json>> test_server_database(const Args& args, CommandContext& context) {
  auto url = args.required<std::string>("url");
  if (!url) co_return tl::unexpected(url.error());
  // An address with a refusal ends here with that text, before the listing is sent to the pool.
  if (auto refusal = sources::server_url_refusal(*url)) co_return fail_text(*refusal);
  auto list = [&] { return sources::list_server_databases(*url); };
  auto names = co_await runtime::on_blocking_pool(context.blocking, list);
  if (!names) co_return tl::unexpected(names.error());
  co_return Json(*names);
}

}  // namespace

void register_database_commands(CommandTable& table) {
  table.add_async("get_columns", get_columns);
  table.add_async("check_legacy_data", check_legacy_data);
  table.add_async("find_legacy_databases", find_legacy_databases);
  table.add_async("remove_legacy_data", remove_legacy_data);
  table.add_async("test_server_database", test_server_database);
}

}  // namespace velmara::commands

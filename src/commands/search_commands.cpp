// Bodies of the search command group. The search task runs on the blocking pool and talks to
// the command only through a result slot, the shared cancel flag and the search gate. The
// command waits on a timer that the task cancels as it ends, so the reply goes out the moment
// the search is done; the same wait looks at the cancel flag every 100 ms. No runtime thread ever
// blocks on the search.
#include "commands/search_commands.h"

#include <tbb/parallel_for.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>

#include "app/status.h"
#include "commands/args.h"
#include "commands/command_table.h"
#include "commands/results_source.h"
#include "core/flags.h"
#include "logging/log.h"
#include "platform/memory.h"
#include "preferences/settings_reader.h"
#include "results/frontend_records.h"
#include "runtime/blocking_pool.h"
#include "search/read_settings.h"
#include "sources/columns.h"
#include "sources/table_reader.h"
#include "sqlite/error.h"
#include "store/store_open.h"

namespace velmara::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "velmara_lib::commands";

spdlog::logger& log() {
  return logging::logger(kLogTarget);
}

// One search at a time: the running search task holds it until it has delivered its outcome.
runtime::AsyncMutex& search_gate() {
  static runtime::AsyncMutex gate;
  return gate;
}

// A record argument read by its own reader, its message wrapped as the router wraps its own.
template <class T>
Result<T> read_record_arg(const Args& args, std::string_view key, Result<T> (*reader)(const Json&)) {
  auto json = args.required<Json>(key);
  if (!json) return tl::unexpected(json.error());
  auto record = reader(*json);
  if (!record)
    return fail("invalid args `{}` for command `{}`: {}", key, args.command(), record.error().message);
  return record;
}

std::vector<app::StatusStage> search_stages(const preferences::Enabled& e) {
  const bool audio = e.reads_audio();
  const bool levels = e.silent || e.trim || e.downsample;
  std::vector<app::StatusStage> stages{{"Gathering records", 3.0}, {"Checking drives", 0.5}};
  auto add = [&](bool when, const char* name, double weight) {
    if (when) stages.push_back({name, weight});
  };
  add(e.dbcompare, "Comparing", 5.0);
  add(e.basic, "Grouping records", 2.0);
  add(e.basic, "Marking duplicates", 20.0);
  add(audio, "Checking files", 1.0);
  add(audio, "Preparing saved audio data", 1.0);
  add(audio, "Checking for moved files", 1.0);
  add(audio, "Loading saved audio data", 1.0);
  add(audio, "Reading audio", 1.0);
  add(e.waveform, "Comparing audio", 10.0);
  add(e.waveform, "Marking audio duplicates", 1.0);
  add(e.dual_mono, "Checking channels", 1.0);
  add(levels, "Checking levels", 2.0);
  stages.push_back({"Finishing", 3.0});
  return stages;
}

// The groups as the page's reply, written once and sent as written.
core::Reply reply_groups(core::EventSink& events, const sources::RecordGroups& groups) {
  return core::Reply::written(results::write_result_groups(events, groups));
}

struct Delivery {
  Result<core::Reply> reply;
  std::shared_ptr<const LastSearch> last_search;
  std::size_t records = 0;  // in the reply
};

// A search of fewer records leaves its freed scratch to the next search: giving it back to the
// system, and touching fresh pages again next time, costs a repeat search more than the memory
// is worth. A failed search gives it back whatever its size.
constexpr std::size_t kReturnMemoryFromRecords = 100'000;

bool returns_freed_memory(const Delivery& delivery) {
  return !delivery.reply || delivery.records >= kReturnMemoryFromRecords;
}

// Where the search task leaves its outcome for the command.
struct ResultSlot {
  std::mutex mutex;
  std::optional<Delivery> delivery;
  bool task_ended = false;
  // The command's waiting timer while it waits; touched only on the command's strand.
  asio::steady_timer* wake = nullptr;

  bool ended() {
    std::lock_guard lock(mutex);
    return task_ended;
  }
};

class NullSink : public core::EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

core::EventSink& sink_of(CommandContext& ctx) {
  static NullSink none;
  return ctx.events != nullptr ? *ctx.events : none;
}

// Leaves in `source` what the reply no longer needs, for the caller to free once it is sent.
Delivery run_search_task(core::EventSink& events, sources::Database& source,
                         const preferences::Enabled& enabled, const preferences::Preferences& prefs,
                         const std::optional<std::vector<std::string>>& folders,
                         const store::StoreContext* store, content::SearchMemory* memory,
                         search::FolderDetailsMemory* folder_memory) {
  log().info("Starting Search");
  const auto started = std::chrono::steady_clock::now();
  app::set_status_stages(search_stages(enabled));
  auto outcome = search::run_search(events, source, enabled, prefs, folders, store, memory, folder_memory);
  if (!outcome) return {tl::unexpected(outcome.error()), nullptr, 0};
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log().info("Search Ended ({:.1f} s)", seconds);

  auto last = std::make_shared<LastSearch>();
  last->preferences = prefs;
  last->outcome = std::move(*outcome);
  last->from_database = !folders.has_value();
  if (!folders) {
    last->columns.emplace();
    const std::string joined = sources::join_unique_columns(search::read_settings(enabled, prefs));
    std::size_t start = 0;
    for (std::size_t i = 0; i <= joined.size(); ++i) {
      if (i == joined.size() || joined[i] == ',') {
        if (i > start) last->columns->insert(joined.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  std::size_t records = 0;
  for (const auto& group : source.records) records += group.size();
  // A large search's scratch goes back before the reply is written, so the reply takes its place
  // instead of adding to it.
  if (records >= kReturnMemoryFromRecords) platform::return_freed_memory();
  core::Reply reply = reply_groups(events, source.records);
  if (auto* snapshot = std::get_if<search::DuplicateSnapshot>(&last->outcome))
    search::take_marked_groups(*snapshot, source.records);
  return {std::move(reply), std::move(last), records};
}

// Runs on the command's strand until the task has ended, `deadline` has passed or, when `cancel`
// is given, the flag is set (seen at the next 100 ms tick). The task's end cancels the timer
// through the same strand, so it is seen at once: either before the wait starts or by the wait.
asio::awaitable<void> await_task_end(ResultSlot& slot, const std::atomic<bool>* cancel,
                                     std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  slot.wake = &timer;
  while (!slot.ended()) {
    const auto now = std::chrono::steady_clock::now();
    if ((cancel != nullptr && cancel->load()) || now >= deadline) break;
    timer.expires_at(cancel != nullptr ? std::min(deadline, now + 100ms) : deadline);
    boost::system::error_code woken;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
  slot.wake = nullptr;
}

// Opens the saved audio data before a search, on the blocking pool; the search runs without it
// when that fails, and a search that reads audio says so on the page.
asio::awaitable<void> open_store_for_search(CommandContext& ctx, const preferences::Enabled& enabled) {
  if (ctx.store == nullptr) co_return;
  store::StoreContext& store = *ctx.store;
  auto open = [&store] { return store::open_saved_data(store); };
  auto opened = co_await runtime::on_blocking_pool(ctx.blocking, open);
  if (opened || !(enabled.waveform || enabled.dual_mono)) co_return;
  app::emit_search_reason(
      sink_of(ctx),
      Json{{"reason", "Saved Audio Data Unavailable"},
           {"detail",
            opened.error().message +
                ". This search reads every file and saves nothing; connect the drive (or choose another "
                "folder in Preferences \u203a Saved Audio Data) to use and keep saved data."}});
}

asio::awaitable<Result<core::Reply>> search(const Args& args, CommandContext& ctx) {
  auto enabled = read_record_arg(args, "enabled", preferences::read_enabled);
  if (!enabled) co_return tl::unexpected(enabled.error());
  auto prefs = read_record_arg(args, "pref", preferences::read_preferences);
  if (!prefs) co_return tl::unexpected(prefs.error());
  auto folders = args.optional<std::vector<std::string>>("folders");
  if (!folders) co_return tl::unexpected(folders.error());
  if (auto checked = preferences::check_match_criteria(*enabled, *prefs); !checked)
    co_return tl::unexpected(checked.error());

  sources::CancelFlag flag = sources::new_cancel_flag();
  {
    auto state = co_await ctx.state->lock();
    state->database.cancelled->store(true);
    state->database.cancelled = flag;
  }

  std::optional<runtime::AsyncMutex::Guard> gate = search_gate().try_lock();
  if (!gate) {
    log().info("Waiting for the previous search to stop");
    app::emit_status(sink_of(ctx), "Starting", 0, "Waiting for the previous search to stop...");
    gate = co_await search_gate().lock();
  }
  if (flag->load()) co_return fail_aborted();
  core::search_running.store(true);
  co_await open_store_for_search(ctx, *enabled);

  sources::Database source;
  {
    auto state = co_await ctx.state->lock();
    state->last_search.reset();
    // The search gathers records of its own: those the open source holds (a metadata search's)
    // are not copied.
    const sources::Database& open = state->database;
    source =
        sources::Database{open.pool, open.url, {}, open.cancelled, open.identity, open.size, open.is_compare};
  }
  const sources::SourceIdentity searched = source.identity;

  auto slot = std::make_shared<ResultSlot>();
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::post(ctx.search_thread ? ctx.search_thread : ctx.blocking,
             [slot, strand, events = &sink_of(ctx), source = std::move(source), enabled = *enabled,
              prefs = *prefs, folders = *folders, store = ctx.store, memory = ctx.search_memory,
              folder_memory = ctx.folder_memory, gate = std::move(*gate)]() mutable {
               Delivery delivery;
               try {
                 delivery = run_search_task(*events, source, enabled, prefs, folders, store, memory.get(),
                                            folder_memory.get());
               } catch (const std::exception& error) {
                 delivery.reply = fail("Fingerprinting task aborted or failed: {}", error.what());
               }
               app::clear_status();
               // The saved-data guards stay up until the task has really let go of the gate.
               core::search_running.store(false);
               gate.unlock();
               const bool return_memory = returns_freed_memory(delivery);
               {
                 std::lock_guard lock(slot->mutex);
                 slot->delivery = std::move(delivery);
                 slot->task_ended = true;
               }
               asio::post(strand, [slot] {
                 if (slot->wake != nullptr) slot->wake->cancel();
               });
               // The records no group kept are freed while the reply goes out, not before it.
               source = sources::Database{};
               if (return_memory)
                 platform::return_freed_memory();  // all but the reply and what re-ranking keeps
             });

  ResultSlot& waiting = *slot;
  const std::atomic<bool>* cancel = flag.get();
  co_await asio::co_spawn(strand,
                          await_task_end(waiting, cancel, std::chrono::steady_clock::time_point::max()),
                          asio::use_awaitable);
  if (!slot->ended()) {
    log().info("Detected abort request, cancelling search task");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    co_await asio::co_spawn(strand, await_task_end(waiting, nullptr, deadline), asio::use_awaitable);
    if (!slot->ended()) log().warn("Search didn't stop within {} s: stopped without saving", 10);
    co_return fail_aborted();
  }
  std::optional<Delivery> delivery;
  {
    std::lock_guard lock(slot->mutex);
    delivery = std::move(slot->delivery);
  }
  if (!delivery->reply && sqlite::is_locked(delivery->reply.error()))
    co_return tl::unexpected(sqlite::locked_error());
  if (!delivery->reply) co_return tl::unexpected(delivery->reply.error());
  {
    // Only the source that was searched may keep the result: one opened or closed meanwhile
    // would be named record ids of another source.
    auto state = co_await ctx.state->lock();
    if (state->database.identity == searched)
      state->last_search = delivery->last_search;
    else
      log().info("The source changed during the search: its result is not kept for it");
  }
  co_return std::move(delivery->reply);
}

asio::awaitable<Result<Json>> cancel_search(const Args&, CommandContext& ctx) {
  core::cancel_requested.store(true);
  {
    auto state = co_await ctx.state->lock();
    state->database.cancelled->store(true);
  }
  log().info("Search cancelled by user");
  co_return Json("Search Canceled");
}

// Trimming takes seconds after a large search: it runs on the blocking pool after the reply is
// built, never ahead of it.
void return_freed_memory_later(CommandContext& ctx) {
  asio::post(ctx.blocking, platform::return_freed_memory);
}

asio::awaitable<Result<core::Reply>> rerank_results(const Args& args, CommandContext& ctx) {
  auto rules = read_record_arg(args, "preservationOrder", preferences::read_rules);
  if (!rules) co_return tl::unexpected(rules.error());
  std::shared_ptr<const LastSearch> last;
  {
    auto state = co_await ctx.state->lock();
    last = state->last_search;
  }
  if (!last) co_return fail_text("no-search");
  if (last->columns) {
    for (const auto& rule : *rules) {
      if (!last->columns->contains(rule.column)) co_return fail("search-again:{}", rule.column);
    }
  }
  log().info("Updating results with a new Keep Order");
  core::EventSink& events = sink_of(ctx);
  auto remark = [&events, &last, &rules]() { return reply_groups(events, rerank_groups(*last, *rules)); };
  auto reply = co_await runtime::on_blocking_pool(ctx.blocking, remark);
  return_freed_memory_later(ctx);
  co_return reply;
}

// Openings in arrival order, so that of two open_db calls the later one's source is the one kept.
runtime::AsyncMutex& opening_gate() {
  static runtime::AsyncMutex gate;
  return gate;
}

asio::awaitable<Result<core::Reply>> open_db(const Args& args, CommandContext& ctx) {
  auto url = args.required<std::string>("url");
  if (!url) co_return tl::unexpected(url.error());
  auto is_compare = args.required<bool>("isCompare");
  if (!is_compare) co_return tl::unexpected(is_compare.error());
  // The page's name for this opening, which its results carry back to processing.
  auto open_id = args.optional<std::string>("openId");
  if (!open_id) co_return tl::unexpected(open_id.error());
  if (auto refusal = sources::server_url_refusal(*url)) co_return fail_text(*refusal);
  std::string opening;
  if (*open_id && !(*open_id)->empty()) {
    opening = std::move(**open_id);
  } else {
    auto unnamed = unnamed_opening();
    if (!unnamed) co_return tl::unexpected(unnamed.error());
    opening = std::move(*unnamed);
  }

  auto gate = co_await opening_gate().lock();
  // AppState stays free while SQLite opens and counts, which may take up to the count's limit.
  auto open = [&url, &is_compare, limit = ctx.count_time_limit] {
    return sources::open_source(*url, *is_compare, limit);
  };
  auto opened = co_await runtime::on_blocking_pool(ctx.blocking, open);
  // A locked file is an answer: the source open before, and what its last search left, stay.
  if (!opened && sqlite::is_locked(opened.error())) co_return tl::unexpected(sqlite::locked_error());
  if (!opened) {
    auto state = co_await ctx.state->lock();
    state->last_search.reset();
    co_return tl::unexpected(opened.error());
  }
  opened->identity =
      std::make_shared<const sources::SourceIdentityToken>(sources::SourceIdentityToken{opening});
  {
    auto state = co_await ctx.state->lock();
    state->database = std::move(*opened);
    state->last_search.reset();  // a search that ended meanwhile searched the old source
  }
  co_return Json(sources::database_display_name(*url).value_or(""));
}

asio::awaitable<Result<Json>> close_db(const Args&, CommandContext& ctx) {
  auto state = co_await ctx.state->lock();
  state->database = sources::Database{};
  state->last_search.reset();
  co_return Json("Select Database");
}

asio::awaitable<Result<Json>> get_db_size(const Args&, CommandContext& ctx) {
  log().debug("Get DB Size");
  auto state = co_await ctx.state->lock();
  co_return Json(state->database.size);
}

// The records of a metadata search: every row a record with only `Replace`, the searched value
// under "__velmara_value", rows under an Always Safe folder (and unreadable rows) left out.
// Each run of rows is converted, then freed, on the data-parallel pool. Every row sends its own
// pair of progress lines, in row order; the lines of a finished run go to the sink in one call.
// Once `cancel` is set the runs not yet begun are skipped.
sources::RecordGroup metadata_records(core::EventSink& events, std::vector<sources::FetchedRows> batches,
                                      const preferences::Preferences& prefs,
                                      const std::atomic<bool>& cancel) {
  const sources::ReadSettings settings = search::read_settings(preferences::Enabled{}, prefs);
  std::vector<std::size_t> starts{0};
  for (const auto& batch : batches) starts.push_back(starts.back() + batch.size());
  const std::size_t n = starts.back();
  // Row i becomes record i; the rows that give none are taken out afterwards.
  sources::RecordGroup group(n);
  std::vector<unsigned char> kept(n, 0);
  // Each run's lines are written apart and sent in turn.
  app::ProgressSequence processed(events);
  auto report = [&](std::size_t finished) {
    const std::size_t first = processed.take(finished);
    app::ProgressLines lines("Processing Records");
    std::string message;
    for (std::size_t count = first; count < first + finished; ++count) {
      message.clear();
      fmt::format_to(std::back_inserter(message), "Processing: {}/{} Records", count, n);
      lines.add(static_cast<unsigned>(count * 100 / n), message);
    }
    processed.hand_in(first, finished, std::move(lines));
  };
  tbb::parallel_for(std::size_t{0}, batches.size(), [&](std::size_t b) {
    if (cancel.load()) return;
    const sources::FetchedRows rows = std::move(batches[b]);
    sources::RecordRow row;
    std::string value;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows.row(i, row);
      if (!sources::readable_row(row)) continue;
      const bool has_value = !row.extras.empty() && row.extras.front();
      if (has_value) value.swap(*row.extras.front());
      auto record = sources::record_from_row(std::move(row), sources::ColumnPlan{}, settings);
      if (!record) continue;
      if (has_value) record->data.set("__velmara_value", value);
      record->algorithm.insert(sources::Algorithm::Replace);
      record->algorithm.erase(sources::Algorithm::Keep);
      group[starts[b] + i] = std::move(*record);
      kept[starts[b] + i] = 1;
    }
    report(rows.size());
  });
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!kept[i]) continue;
    if (out != i) group[out] = std::move(group[i]);
    ++out;
  }
  group.resize(out);
  return group;
}

// Metadata searches one at a time, in arrival order, so searches typed one after another store
// their results in that order; AppState itself is held only briefly, so cancel_search reaches a
// running one.
runtime::AsyncMutex& metadata_search_gate() {
  static runtime::AsyncMutex gate;
  return gate;
}

asio::awaitable<Result<core::Reply>> find_metadata(const Args& args, CommandContext& ctx) {
  auto find = args.required<std::string>("find");
  if (!find) co_return tl::unexpected(find.error());
  auto column = args.required<std::string>("column");
  if (!column) co_return tl::unexpected(column.error());
  auto case_sensitive = args.required<bool>("caseSensitive");
  if (!case_sensitive) co_return tl::unexpected(case_sensitive.error());
  auto prefs = read_record_arg(args, "pref", preferences::read_preferences);
  if (!prefs) co_return tl::unexpected(prefs.error());

  core::EventSink& events = sink_of(ctx);
  log().info("Starting Search");
  app::set_status_stages(
      {{"Searching the database", 3}, {"Processing records", 1}, {"Preparing results", 1}});
  app::set_status_stage(events, "Searching the database");
  app::emit_status(events, "Metadata Search", 0, "Searching for records...");
  app::report_search_progress(events, "Metadata Search", 0, "Preparing SQL query...");
  {
    auto gate = co_await metadata_search_gate().lock();
    sources::DbPool pool;
    sources::CancelFlag cancel;
    {
      auto state = co_await ctx.state->lock();
      state->last_search.reset();
      auto sqlite = sources::sqlite_pool(state->database);
      if (!sqlite) co_return tl::unexpected(sqlite.error());
      pool = std::move(*sqlite);
      // The source's flag, which cancel_search sets; one left set by an earlier cancel is renewed.
      if (state->database.cancelled->load()) state->database.cancelled = sources::new_cancel_flag();
      cancel = state->database.cancelled;
    }
    app::report_search_progress(events, "Metadata Search", 10, "Querying Database...");
    auto query = [&]() -> Result<std::vector<sources::FetchedRows>> {
      auto sql = sources::metadata_search_statement(pool, *column, *case_sensitive);
      if (!sql) return tl::unexpected(sql.error());
      return sources::fetch_record_rows(pool, *sql, {*find},
                                        {.cancel = cancel.get(), .time_limit = ctx.metadata_time_limit});
    };
    auto rows = co_await runtime::on_blocking_pool(ctx.blocking, query);
    if (!rows && is_aborted(rows.error())) co_return fail_aborted();
    if (!rows && sqlite::is_locked(rows.error())) co_return tl::unexpected(sqlite::locked_error());
    if (!rows) co_return fail("Database query failed: {}", rows.error().message);
    std::size_t n = 0;
    for (const auto& batch : *rows) n += batch.size();
    app::report_search_progress(events, "Metadata Search", 20, fmt::format("{} Records Found", n));
    log().info("Metadata search for {} in {} ({}): {} rows found", *find, *column,
               *case_sensitive ? "matching case" : "any case", n);
    app::set_status_stage(events, "Processing records");
    app::emit_status(events, "Metadata Record Retrieval", 50, fmt::format("{} Records Found", n));

    auto convert = [&]() { return metadata_records(events, std::move(*rows), *prefs, *cancel); };
    sources::RecordGroup found = co_await runtime::on_blocking_pool(ctx.blocking, convert);
    if (cancel->load()) co_return fail_aborted();
    const std::string processed = fmt::format("{} Records Processed", found.size());
    app::emit_status(events, "Metadata Record Retrieval", 90, processed);
    app::report_search_progress(events, "Metadata Record Retrieval", 100, processed);
    {
      auto state = co_await ctx.state->lock();
      // Rows of a source that was replaced meanwhile are not the open source's records.
      if (state->database.pool != pool) co_return fail_aborted();
      state->database.records.clear();
      state->database.records.push_back(std::move(found));
    }
    app::emit_status(events, "Metadata Record Retrieval", 100, processed);
  }
  log().info("Search Ended");
  app::set_status_stage(events, "Preparing results");
  // Waits for a command that holds the state briefly instead of failing the search.
  auto state = co_await ctx.state->lock();
  auto reply = [&]() { return reply_groups(events, state->database.records); };
  auto written = co_await runtime::on_blocking_pool(ctx.blocking, reply);
  return_freed_memory_later(ctx);  // the rows and the conversion's scratch
  co_return written;
}

}  // namespace

sources::RecordGroups rerank_groups(const LastSearch& last,
                                    const std::vector<preferences::PreservationLogic>& rules) {
  preferences::Preferences prefs = last.preferences;
  prefs.preservation_order = rules;
  sources::RecordGroups groups;
  if (const auto* duplicates = std::get_if<search::DuplicateSnapshot>(&last.outcome)) {
    groups.resize(duplicates->groups.size());
    tbb::parallel_for(std::size_t{0}, groups.size(), [&](std::size_t i) {
      groups[i] = search::mark_duplicate_group(search::unmarked_group(*duplicates, i), prefs,
                                               duplicates->enabled.filename, duplicates->enabled.audiosuite,
                                               duplicates->skip_disk_check);
    });
  } else if (const auto* audio = std::get_if<search::AudioGroups>(&last.outcome)) {
    groups.resize(audio->groups.size());
    tbb::parallel_for(std::size_t{0}, groups.size(), [&](std::size_t i) {
      const search::AudioGroupSnapshot& snapshot = audio->groups[i];
      groups[i] = search::mark_audio_group(snapshot.whole_files, snapshot.clips, audio->reason, prefs);
    });
  }
  if (last.from_database) {
    for (auto& group : groups) {
      for (auto& record : group) record.algorithm.erase(sources::Algorithm::Offline);
    }
  }
  return groups;
}

void register_search_commands(CommandTable& table) {
  table.add_async("search", search);
  table.add_async("cancel_search", cancel_search);
  table.add_async("rerank_results", rerank_results);
  table.add_async("open_db", open_db);
  table.add_async("close_db", close_db);
  table.add_async("get_db_size", get_db_size);
  table.add_async("find_metadata", find_metadata);
}

}  // namespace velmara::commands

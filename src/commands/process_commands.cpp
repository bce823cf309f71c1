// remove_records and replace_metadata: each reads its arguments, refuses results of another
// opening than the open source's and rows that changed since they were shown, then runs its run
// on the blocking pool while it holds the application state from the first step to the reply (the commands
// that hold it across long work: nothing else may touch the source meanwhile), and keeps processing_running
// set for as long as it holds it.
#include <nlohmann/json.hpp>

#include "app/status.h"
#include "commands/args.h"
#include "commands/command_table.h"
#include "commands/results_source.h"
#include "core/flags.h"
#include "logging/log.h"
#include "process/replace_metadata.h"
#include "process/run.h"
#include "process/shown_rows.h"
#include "runtime/blocking_pool.h"
#include "sqlite/error.h"

namespace velmara::commands {

template <>
struct ValueReader<rewrite::FileAction> {
  static Result<rewrite::FileAction> read(const Json& value) { return process::read_file_action(value); }
};
template <>
struct ValueReader<rewrite::DualMono> {
  static Result<rewrite::DualMono> read(const Json& value) { return process::read_dual_mono(value); }
};
template <>
struct ValueReader<rewrite::DownsampleJob> {
  static Result<rewrite::DownsampleJob> read(const Json& value) {
    return process::read_downsample_job(value);
  }
};

template <>
struct ValueReader<process::ShownPaths> {
  static Result<process::ShownPaths> read(const Json& value) { return process::read_shown_paths(value); }
};

namespace {

namespace asio = boost::asio;

class NullSink : public core::EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

// Sets processing_running for its lifetime. Runs hold AppState, so one is up at a time; the guard
// is made after the state's guard and ends before it.
class ProcessingGuard {
 public:
  ProcessingGuard() { core::processing_running.store(true); }
  ProcessingGuard(const ProcessingGuard&) = delete;
  ProcessingGuard& operator=(const ProcessingGuard&) = delete;
  ~ProcessingGuard() { core::processing_running.store(false); }
};

// A missing key is an argument that can't be read like any other: its reason goes inside the
// "invalid args" text.
template <class T>
Result<void> read_required(const Args& args, std::string_view key, T& into) {
  auto value = args.required<T>(key);
  if (!value) {
    const Json& payload = args.payload();
    if (payload.is_object() && payload.contains(std::string(key))) return tl::unexpected(value.error());
    return fail("invalid args `{}` for command `{}`: {}", key, args.command(), value.error().message);
  }
  into = std::move(*value);
  return {};
}

template <class T>
Result<void> read_optional(const Args& args, std::string_view key, T& into) {
  auto value = args.optional<T>(key);
  if (!value) return tl::unexpected(value.error());
  if (*value) into = std::move(**value);
  return {};
}

Result<process::RemoveRecordsArgs> read_remove_records_args(const Args& args) {
  process::RemoveRecordsArgs out;
  VELMARA_TRY(read_required(args, "clone", out.clone));
  VELMARA_TRY(read_required(args, "cloneTag", out.clone_tag));
  VELMARA_TRY(read_required(args, "records", out.records));
  VELMARA_TRY(read_required(args, "delete", out.erase));
  VELMARA_TRY(read_required(args, "files", out.files));
  VELMARA_TRY(read_required(args, "dualMono", out.dual_mono));
  VELMARA_TRY(read_required(args, "stripDualMono", out.strip_dual_mono));
  VELMARA_TRY(read_required(args, "filesOnly", out.files_only));
  VELMARA_TRY(read_optional(args, "trims", out.trims));
  VELMARA_TRY(read_optional(args, "trimDb", out.trim_db));
  VELMARA_TRY(read_optional(args, "trimPad", out.trim_pad));
  VELMARA_TRY(read_optional(args, "trimGaps", out.trim_gaps));
  VELMARA_TRY(read_optional(args, "dualMonoOriginals", out.dual_mono_originals));
  VELMARA_TRY(read_optional(args, "trimOriginals", out.trim_originals));
  VELMARA_TRY(read_optional(args, "downsamples", out.downsamples));
  VELMARA_TRY(read_optional(args, "downsampleOriginals", out.downsample_originals));
  return out;
}

// The paths the rows were shown with: one for every id sent.
Result<process::ShownPaths> read_shown(const Args& args, const std::vector<std::uint64_t>& ids) {
  process::ShownPaths shown;
  VELMARA_TRY(read_required(args, "shown", shown));
  if (auto missing = process::first_unshown(ids, shown))
    return fail("invalid args `shown` for command `{}`: no path shown for record {}", args.command(),
                *missing);
  return shown;
}

// A run's failure as the page shows it: a locked database in its own words, not as the
// permission problem its SQLite text would otherwise read as.
Error run_failure(Error error) {
  return sqlite::is_locked(error) ? sqlite::locked_error() : std::move(error);
}

std::string dual_mono_debug(const std::vector<rewrite::DualMono>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += fmt::format("{}DualMono {{ id: {}, path: {:?} }}", i == 0 ? "" : ", ", list[i].id, list[i].path);
  }
  return out + "]";
}

asio::awaitable<Result<Json>> remove_records(const Args& args, CommandContext& context) {
  auto read = read_remove_records_args(args);
  if (!read) co_return tl::unexpected(read.error());
  auto source = args.required<ResultsSource>("source");
  if (!source) co_return tl::unexpected(source.error());
  const std::vector<std::uint64_t> sent = process::sent_record_ids(*read);
  auto shown = read_shown(args, sent);
  if (!shown) co_return tl::unexpected(shown.error());
  auto& log = logging::logger("velmara_lib::commands");
  log.info("Removing Records");
  log.info("Dual Mono: {}", dual_mono_debug(read->dual_mono));
  auto state = co_await context.state->lock();
  // Before anything is copied or changed: the ids name records of the opening they came from.
  if (auto same = check_results_source(*source, state->database); !same)
    co_return tl::unexpected(same.error());
  ProcessingGuard processing;
  static NullSink none;
  process::RunContext run{context.events != nullptr ? *context.events : none,
                          context.store != nullptr ? context.store->state.pool() : nullptr};
  app::clear_status();
  auto remove = [&]() -> Result<process::RemoveRecordsResult> {
    // A folder search has no rows to read again.
    if (!read->files_only)
      VELMARA_TRY(process::check_shown_rows(state->database.pool, "recid", sent, *shown));
    return process::run_remove_records(state->database, *read, run);
  };
  auto result = co_await runtime::on_blocking_pool(context.blocking, remove);
  state->last_search.reset();
  if (!result) co_return tl::unexpected(run_failure(std::move(result.error())));
  co_return process::result_json(*result);
}

asio::awaitable<Result<Json>> replace_metadata(const Args& args, CommandContext& context) {
  auto data = args.required<process::Metadata>("data");
  if (!data) co_return tl::unexpected(data.error());
  auto source = args.required<ResultsSource>("source");
  if (!source) co_return tl::unexpected(source.error());
  std::vector<std::uint64_t> checked;
  if (data->ids)
    for (auto id : *data->ids) checked.push_back(static_cast<std::uint64_t>(id));
  auto shown = read_shown(args, checked);
  if (!shown) co_return tl::unexpected(shown.error());
  logging::logger("velmara_lib::commands").info("Starting Replace");
  auto state = co_await context.state->lock();
  if (auto same = check_results_source(*source, state->database); !same)
    co_return tl::unexpected(same.error());
  ProcessingGuard processing;
  static NullSink none;
  core::EventSink& events = context.events != nullptr ? *context.events : none;
  auto replace = [&]() -> Result<void> {
    if (state->database.pool)
      VELMARA_TRY(process::check_shown_rows(state->database.pool, "rowid", checked, *shown));
    return process::replace_metadata(state->database, *data, events);
  };
  auto result = co_await runtime::on_blocking_pool(context.blocking, replace);
  state->last_search.reset();
  if (!result) co_return tl::unexpected(run_failure(std::move(result.error())));
  co_return Json("Replace Success");
}

}  // namespace

void register_process_commands(CommandTable& table) {
  table.add_async("remove_records", remove_records);
  table.add_async("replace_metadata", replace_metadata);
}

}  // namespace velmara::commands

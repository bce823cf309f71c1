// The assistant's library tools on a generated library of 1,000,000 records (a third of them
// copies), called through call_tool as the assistant server calls them, with a page that answers
// the window's "settings" at once. Two runs, each against a reference measured in the same run:
//   - library_profile with its default columns against the same statements (the count, three per
//     column, the file path read) run by the sqlite3 shell on the same file; peak memory printed;
//   - preview_keep_order (two rankings of the stored Duplicates result) against one
//     rerank_results of the same groups with the same rules.
// Prints medians and each ratio with the load average beside it.
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "audio/codecs/decoder_helper.h"
#include "commands/router.h"
#include "commands/search_commands.h"
#include "core/flags.h"
#include "mcp/gui_request.h"
#include "mcp/tool_arguments.h"
#include "mcp/tool_context.h"
#include "mcp/tools.h"
#include "support/report.h"
#include "support/soundminer_database.h"
#include "support/sqlite3_shell.h"

namespace {

using namespace velmara;
using bench::load_average;
using bench::median;
using bench::PeakMemory;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The search command group and the tools over one application state, as the desktop wires them.
class Application {
 public:
  explicit Application(Json settings) : settings_(std::move(settings)) {
    auto table = std::make_shared<commands::CommandTable>();
    commands::register_search_commands(*table);
    auto context = std::make_shared<commands::CommandContext>();
    context->state = std::make_shared<commands::SharedAppState>();
    context->runtime = runtime_.get_executor();
    context->blocking = blocking_.get_executor();
    router_.emplace(table, context, runtime_.get_executor(), runtime_.get_executor());
    app_.runtime = runtime_.get_executor();
    app_.blocking = blocking_.get_executor();
    // This is the same state object the commands use, so what open_db and search store through the
    // router is what the tools then read. A second state here would leave the tools without a
    // library or a result.
    app_.state = context->state;
    // There is no page to ask, so the reply is made here. It is posted to runtime_ instead of
    // delivered inside the emit, so the sender is not re-entered, and it carries the id of its
    // request so that it reaches the right waiter.
    app_.emit_to = [this](std::string_view, std::string_view, const Json& request) -> Result<void> {
      asio::post(runtime_, [this, id = request["id"].get<std::uint64_t>()] {
        mcp::deliver_gui_reply(id, mcp::McpJson(settings_));
      });
      return {};
    };
    core::window_ready = true;
    // The threads start last, when router_ and app_ are filled in, so no handler can meet them
    // half built.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { runtime_.run(); });
  }
  ~Application() {
    // The guard has to go before the joins: while it exists, run() does not return and join()
    // would wait forever. The joins themselves are needed because destroying a joinable
    // std::thread ends the program.
    work_.reset();
    for (auto& t : threads_) t.join();
    blocking_.join();
  }

  // Seconds from the call to its reply; exits on a failure.
  double command(const std::string& name, Json payload) {
    // The callback holds this promise by reference. That is sound because the function cannot get
    // past get() below until the callback has set the value.
    std::promise<bool> done;
    const auto start = Clock::now();
    router_->invoke({name, std::move(payload)}, [&done, &name](Result<core::Reply> reply) {
      if (!reply) std::fprintf(stderr, "%s: %s\n", name.c_str(), reply.error().message.c_str());
      done.set_value(reply.has_value());
    });
    if (!done.get_future().get()) std::exit(1);
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  double tool(const std::string& name, mcp::McpJson arguments) {
    const auto start = Clock::now();
    // Runs the tool's coroutine on the runtime threads while the calling thread blocks on the
    // future, so calls from main never overlap. Only success is checked; the content of the reply
    // is not looked at. An exception leaving the coroutine would be rethrown by get().
    auto outcome =
        asio::co_spawn(runtime_, mcp::call_tool(app_, name, std::move(arguments)), asio::use_future).get();
    if (!outcome) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), outcome.error().c_str());
      std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  const mcp::McpApp& app() const { return app_; }

 private:
  // The answer to every window request, whatever it asks for. It is not changed after
  // construction, so the runtime threads can read it without a lock.
  Json settings_;
  asio::io_context runtime_;
  // Keeps run() going while nothing is queued; without it the threads would leave run() as soon as
  // they found no work. It takes its executor from runtime_ and so must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{runtime_.get_executor()};
  asio::thread_pool blocking_{4};
  std::vector<std::thread> threads_;
  std::optional<commands::Router> router_;
  mcp::McpApp app_;
};

// The statements library_profile runs for `columns`, one per line.
std::string profile_statements(const std::vector<std::string>& columns) {
  const std::string table(sources::kMetadataTable);
  std::string sql = fmt::format("SELECT COUNT(*) FROM {};\n", table);
  for (const auto& column : columns) {
    // The tool's own cast expression is used, so the shell compares and groups the same text
    // values as the tool does.
    const std::string e = mcp::cast_as_text(column);
    sql += fmt::format("SELECT COUNT(*) FROM {0} WHERE {1} IS NULL OR {1} = '';\n", table, e);
    // The eight most frequent values, with NULL and empty text left out because the statement
    // before counts those. One column thus gives three statements; with the count at the top and
    // the path read at the end, 16 columns make 2 + 3 * 16 = 50, the number printed with the
    // result.
    sql += fmt::format(
        "SELECT {0} AS v, COUNT(*) AS n FROM {1} WHERE {0} IS NOT NULL AND {0} <> '' GROUP BY v ORDER BY n "
        "DESC "
        "LIMIT 8;\n",
        e, table);
    sql += fmt::format("SELECT COUNT(DISTINCT {}) FROM {};\n", e, table);
  }
  sql += fmt::format("SELECT filepath FROM {};\n", table);
  return sql;
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  // Line buffering makes each progress line appear at once even when the output goes to a pipe or
  // a file, which matters during the long generation step.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  constexpr int kRuns = 3;
  const std::uint64_t records = 1'000'000;
  // The process id in the name keeps two runs at the same time out of each other's library.
  const auto folder =
      std::filesystem::temp_directory_path() / fmt::format("velmara-bench-tools-{}", getpid());
  std::filesystem::create_directories(folder);
  const auto file = folder / "Library.sqlite";
  test_support::LibraryShape shape;
  shape.records = records;
  shape.copy_every = 3;
  std::printf("generating %llu records (every 3rd a copy)...\n", static_cast<unsigned long long>(records));
  test_support::generate_soundminer_library(file, shape);

  auto rule = [](const char* column, const char* op, const char* variable) {
    return Json{{"column", column}, {"operator", op}, {"variable", variable}};
  };
  // One array serves the window settings, the search preferences, preview_keep_order and
  // rerank_results. Both sides of the second comparison therefore rank by the same rules; change
  // them here, not at one of the uses.
  const Json rules =
      Json::array({rule("Pathname", "Contains", "Set 00"), rule("Description", "IsNotEmpty", ""),
                   rule("SampleRate", "Largest", ""), rule("Duration", "Smallest", "")});
  Application application(Json{{"preservation_order", rules}});
  // Has to come before the first tool or search call, as both work on the library this opens in
  // the shared state.
  application.command("open_db", {{"url", "sqlite://" + file.string()}, {"isCompare", false}});

  // library_profile before any search: the 16 defaults alone.
  {
    // A pool of the benchmark's own, used only to learn which columns the generated table has.
    auto pool = sources::open_source_pool(file.string(), true);
    if (!pool) return 1;
    mcp::ToolDatabase db{"Library", *pool};
    std::vector<std::string> columns;
    const auto table = mcp::metadata_columns(db);
    if (!table) return 1;
    // Default columns that the table lacks are dropped, since a statement naming a missing column
    // would fail in the shell. The order of the defaults is kept.
    for (const auto& column : mcp::default_profile_columns()) {
      if (std::find(table->begin(), table->end(), column) != table->end()) columns.push_back(column);
    }
    const std::string statements = profile_statements(columns);
    application.tool("library_profile", mcp::McpJson::object());  // warm the page cache
    // The shell also gets one untimed run, so neither side pays for a cold start in the first
    // measured round.
    bench::sqlite3_shell_seconds(file, statements);
    std::vector<double> ours, shell;
    double peak = 0;
    for (int i = 0; i < kRuns; ++i) {
      // Gives freed heap pages back to the system before the measurement begins, so that memory
      // left over from the round before does not blur this round's peak.
      malloc_trim(0);
      PeakMemory memory;
      // The tool and the shell take turns within a round, so a change in machine load during the
      // run touches both medians instead of one.
      ours.push_back(application.tool("library_profile", mcp::McpJson::object()));
      // Read before the shell runs, so the figure belongs to the tool call. It is the highest of
      // the rounds, whereas the times are medians.
      peak = std::max(peak, memory.mib());
      shell.push_back(bench::sqlite3_shell_seconds(file, statements));
    }
    std::printf("library_profile, %zu default columns, 1000000 records: median %.3f s\n", columns.size(),
                median(ours));
    std::printf("  sqlite3 shell, the same %zu statements: median %.3f s\n", 2 + 3 * columns.size(),
                median(shell));
    std::printf("  ratio (ours / sqlite3): %.2fx (goal: within 2x), %s\n", median(ours) / median(shell),
                load_average().c_str());
    std::printf("  peak memory %.1f MiB\n", peak);
  }

  // preview_keep_order over the stored Duplicates result.
  const Json enabled = Json::parse(R"({"basic": true, "invalidpath": false, "filename": false,
    "filetags": false, "audiosuite": false, "waveform": false, "duration": false, "min_dur": 0,
    "dbcompare": false, "compare_db": "", "dual_mono": false})");
  Json prefs = Json::parse(R"({"columns": [], "match_criteria": ["Filename"], "ignore_filetype": false,
    "tags": [], "autoselects": [], "waveform_search_type": "Exact", "fetch_waveforms": false,
    "similarity_threshold": 80, "batch_size": 100, "safe_folders": [], "safe_playlists": false})");
  // The rules are put in after parsing because they exist as a Json value, not as text; the rest
  // of the preferences is fixed.
  prefs["preservation_order"] = rules;
  std::printf("searching for duplicates...\n");
  // Only the basic search is switched on, and null folders leave the opened library as what is
  // searched. The two calls compared below need the result this stores, so it must run before
  // them.
  application.command("search", {{"enabled", enabled}, {"pref", prefs}, {"folders", nullptr}});
  const mcp::McpJson arguments{{"rules", mcp::McpJson(rules)}};
  // One untimed call of each kind, so that the first measured round is like the later ones.
  application.tool("preview_keep_order", arguments);
  application.command("rerank_results", {{"preservationOrder", rules}});
  std::vector<double> ours, rerank;
  double peak = 0;
  for (int i = 0; i < kRuns; ++i) {
    malloc_trim(0);
    PeakMemory memory;
    ours.push_back(application.tool("preview_keep_order", arguments));
    peak = std::max(peak, memory.mib());
    // Trimmed again so that the command starts from the same kind of heap as the tool did, and
    // does not gain from pages the tool has just freed.
    malloc_trim(0);
    rerank.push_back(application.command("rerank_results", {{"preservationOrder", rules}}));
  }
  std::printf("preview_keep_order, Duplicates result of 1000000 records: median %.3f s\n", median(ours));
  std::printf("  one rerank_results of the same groups: median %.3f s\n", median(rerank));
  // The tool ranks twice and the reference once, so about 2x is the cost of the rankings alone. A
  // goal of 2.5x leaves half a rerank for everything else the tool does.
  std::printf("  ratio (ours / rerank_results): %.2fx (goal: within 2.5x), %s\n",
              median(ours) / median(rerank), load_average().c_str());
  std::printf("  peak memory %.1f MiB\n", peak);
  // The application is still alive here and is destroyed on return; Linux allows files to be
  // removed while they are open.
  std::filesystem::remove_all(folder);
  return 0;
}

// The search command group through the router: open, search, re-rank, close; argument errors;
// a second search that stops the first; cancel with nothing running.
#include "commands/search_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "app/flags.h"
#include "support/recording_event_sink.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs search commands through a real Router, with requests sent as the command name and a JSON
// payload and replies collected through futures. The constructor builds the command table and
// context, then the router, then the threads that run its work, so no handler can run before the
// router exists. start() sends a request and returns at once; call() waits for the reply. file(),
// enabled(), pref() and rule() build the input, and keeper_paths() reduces a result to the records
// at the head of their groups.
class SearchCommands : public ::testing::Test {
 protected:
  SearchCommands() {
    auto table = std::make_shared<CommandTable>();
    register_search_commands(*table);
    auto context = std::make_shared<CommandContext>();
    // The context holds a plain pointer to the sink, so events_ must outlive whatever still emits;
    // it is declared ahead of the executors, the threads and the router and is therefore destroyed
    // after them.
    context->events = &events_;
    context->state = std::make_shared<SharedAppState>();
    context->runtime = runtime_.get_executor();
    context->blocking = blocking_.get_executor();
    router_.emplace(table, context, serial_.get_executor(), runtime_.get_executor());
    // Several threads run the same context, so a handler that blocks on one of them leaves the
    // others free for queued work.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { runtime_.run(); });
  }
  ~SearchCommands() override {
    // Without the guard runtime_.run() returns once its work is done. This has to come before the
    // joins, which would otherwise wait forever.
    work_.reset();
    for (auto& t : threads_) t.join();
    blocking_.join();
  }

  std::future<Result<Json>> start(std::string name, Json payload) {
    // The callback can run after this method has returned, so it shares ownership of the promise.
    // If the callback were dropped without a reply, the future would throw broken_promise instead
    // of blocking for good.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    EXPECT_TRUE(router_->invoke({std::move(name), std::move(payload)},
                                [promise](Result<Json> reply) { promise->set_value(std::move(reply)); }));
    return future;
  }
  // Blocks the calling thread until the reply arrives, so a test that needs two commands in flight
  // uses start() instead.
  Result<Json> call(std::string name, Json payload = Json::object()) {
    return start(std::move(name), std::move(payload)).get();
  }

  std::string file(const std::string& name) {
    const auto path = temp_.path() / "sfx" / name;
    std::filesystem::create_directories(path.parent_path());
    // One byte is enough: the tests need a path that exists, and enabled() leaves the waveform,
    // duration and tag searches off.
    std::ofstream(path) << "x";
    return path.string();
  }

  // Carries a value for each search field, because a missing one is an argument error, as the test
  // that erases `basic` shows.
  static Json enabled() {
    return Json::parse(R"({"basic": true, "invalidpath": true, "filename": false, "filetags": false,
      "audiosuite": false, "waveform": false, "duration": false, "min_dur": 0, "dbcompare": false,
      "compare_db": "", "dual_mono": false})");
  }
  // Matching is by Filename, so a/Door.wav and b/Door.wav land in one group; the rules passed in
  // decide which of them comes first.
  static Json pref(Json rules) {
    Json p = Json::parse(R"({"columns": [], "match_criteria": ["Filename"], "ignore_filetype": false,
      "tags": [], "autoselects": [], "waveform_search_type": "Exact", "fetch_waveforms": false,
      "similarity_threshold": 80, "batch_size": 100, "safe_folders": [], "safe_playlists": false})");
    p["preservation_order"] = std::move(rules);
    return p;
  }
  static Json rule(const char* column, const char* op, const char* variable = "") {
    return Json{{"column", column}, {"operator", op}, {"variable", variable}};
  }
  // Takes the first record of each group with at least two records and skips the rest. Groups [[b,
  // a], [c]] give just the path of b. The path in a record is the folder, without the file name.
  static std::vector<std::string> keeper_paths(const Json& groups) {
    std::vector<std::string> out;
    for (const Json& group : groups) {
      if (group.size() > 1) out.push_back(group[0]["path"].get<std::string>());
    }
    return out;
  }

  test_support::TempDir temp_;
  test_support::RecordingEventSink events_;
  // The fixture starts no thread for this context, so work posted to it would stay queued and a
  // call() waiting for it would never return.
  asio::io_context serial_;
  asio::io_context runtime_;
  // Keeps runtime_.run() from returning while nothing is queued, as between two commands. It has
  // to exist before the threads start.
  asio::executor_work_guard<asio::io_context::executor_type> work_{runtime_.get_executor()};
  asio::thread_pool blocking_{2};
  std::vector<std::thread> threads_;
  // Optional because the router needs the table and the context, which are put together in the
  // constructor's body.
  std::optional<Router> router_;
};

TEST_F(SearchCommands, SearchThenRerankThenClose) {
  test_support::SoundminerDatabase db(temp_.path() / "Library.sqlite");
  for (const char* folder : {"a", "b"}) {
    test_support::SoundminerRow row;
    row.filepath = file(std::string(folder) + "/Door.wav");
    // The later order keeps the 48000 file and the first one the 96000 file, so neither the sample
    // rate nor the order of insertion can explain both results.
    row.samplerate = std::int64_t{std::string(folder) == "a" ? 48000 : 96000};
    row.columns = {{"Notes", std::string(folder)}};
    db.add(row);
  }
  // The reply is the file's name without its extension: Library.sqlite gives "Library".
  EXPECT_EQ(call("open_db", {{"url", db.url()}, {"isCompare", false}}), Json("Library"));
  EXPECT_EQ(call("get_db_size"), Json(2));

  auto first =
      call("search", {{"enabled", enabled()}, {"pref", pref(Json::array({rule("Notes", "Contains", "b")}))}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(keeper_paths(*first), (std::vector<std::string>{(temp_.path() / "sfx" / "b").string()}));
  EXPECT_FALSE(app::search_running.load());

  // Re-ranking gives what a fresh search with the new order gives.
  const Json order = Json::array({rule("Notes", "Contains", "a")});
  auto reranked = call("rerank_results", {{"preservationOrder", order}});
  ASSERT_TRUE(reranked) << reranked.error().message;
  auto fresh = call("search", {{"enabled", enabled()}, {"pref", pref(order)}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*reranked, *fresh);
  EXPECT_EQ(keeper_paths(*reranked), (std::vector<std::string>{(temp_.path() / "sfx" / "a").string()}));

  // No earlier order in this test used this column, so the held results cannot be ranked by it.
  // The error carries the column's name after the colon.
  EXPECT_EQ(call("rerank_results", {{"preservationOrder", Json::array({rule("Unread", "IsEmpty")})}})
                .error()
                .message,
            "search-again:Unread");
  EXPECT_EQ(call("close_db"), Json("Select Database"));
  EXPECT_EQ(call("get_db_size"), Json(0));
  // The same order worked before close_db, so this error shows that closing the database drops the
  // held results too.
  EXPECT_EQ(call("rerank_results", {{"preservationOrder", order}}).error().message, "no-search");
}

// No database is opened here, so these replies show that the arguments are checked before a search
// needs one.
TEST_F(SearchCommands, ArgumentErrorsNameTheKeyAndCommand) {
  Json bad = enabled();
  bad.erase("basic");
  EXPECT_EQ(call("search", {{"enabled", bad}, {"pref", pref(Json::array())}}).error().message,
            "invalid args `enabled` for command `search`: missing field `basic`");
  EXPECT_EQ(call("search", {{"enabled", enabled()}}).error().message,
            "command search missing required key pref");
  // Operator names are case-sensitive: "largest" is refused although "Largest" is in the list.
  EXPECT_EQ(
      call("rerank_results", {{"preservationOrder", Json::array({rule("A", "largest")})}}).error().message,
      "invalid args `preservationOrder` for command `rerank_results`: unknown variant `largest`, expected "
      "one "
      "of `Largest`, `Smallest`, `Contains`, `DoesNotContain`, `Is`, `IsNot`, `IsEmpty`, `IsNotEmpty`, "
      "`Interleaved`, `SplitMono`");
  EXPECT_EQ(call("open_db", {{"url", "mysql://host/db"}, {"isCompare", false}}).error().message,
            "Connecting to a Soundminer server comes in a later version of Velmara.");
}

TEST_F(SearchCommands, ASecondSearchStopsTheFirstAndWaitsForIt) {
  test_support::SoundminerDatabase db(temp_.path() / "Library.sqlite");
  db.add(file("a/Door.wav"));
  db.add(file("b/Door.wav"));
  ASSERT_TRUE(call("open_db", {{"url", db.url()}, {"isCompare", false}}));

  // The first search stalls in its drive check until the second one has asked it to stop.
  std::promise<void> second_waiting;
  auto waiting = second_waiting.get_future().share();
  // Both searches pass through the handler below, possibly on different threads. The atomic
  // exchange lets exactly one event stall and one fulfil the promise; a second set_value() would
  // throw.
  std::atomic<bool> stalled{false}, announced{false};
  // Set before the first search starts. The handler holds up the search that emitted the event,
  // and the five-second limit turns a missing message into a failed test instead of a hang.
  events_.on_emit = [&](const test_support::RecordedEvent& e) {
    if (e.event == "search-status" && e.payload["stage"] == "Checking drives" && !stalled.exchange(true))
      waiting.wait_for(5s);
    if (e.event == "search-status" && e.payload["message"] == "Waiting for the previous search to stop..." &&
        !announced.exchange(true))
      second_waiting.set_value();
  };
  auto first = start("search", {{"enabled", enabled()}, {"pref", pref(Json::array())}});
  while (!stalled.load()) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(app::search_running.load());
  auto second = start("search", {{"enabled", enabled()}, {"pref", pref(Json::array())}});
  // The first search can answer only after the second has announced that it is waiting, which
  // releases the stalled handler.
  EXPECT_EQ(first.get().error().message, "Aborted");
  auto groups = second.get();
  ASSERT_TRUE(groups) << groups.error().message;
  // The two files share a name, so they form a single group.
  EXPECT_EQ(groups->size(), 1u);

  // Nothing runs: cancelling changes nothing visible and the next search starts normally.
  EXPECT_EQ(call("cancel_search"), Json("Search Canceled"));
  // A stop request left over from the cancel above would end this search with an error.
  EXPECT_TRUE(call("search", {{"enabled", enabled()}, {"pref", pref(Json::array())}}));
}

}  // namespace
}  // namespace velmara::commands

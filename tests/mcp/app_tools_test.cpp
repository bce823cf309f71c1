// The app-control tools: their definitions against the golden list, the page routing, the
// still-running answers, open_database's check and the application control tools, over a page
// that records what it is sent. Process-wide flags a test sets are put back when it ends.
#include "mcp/app_tools.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/flags.h"
#include "mcp/app_control.h"
#include "support/temp_dir.h"

namespace velmara::mcp {
namespace {

// Written out as the caller reads it. It is compared both with the tool's own refusal and with
// kQuitRefused passed on from the page, so a change of wording in either shows up.
constexpr std::string_view kQuitWhileBusy =
    "A search or processing is running: wait for it to finish (or cancel "
    "the search) before quitting";
constexpr std::string_view kWindowLate = "Velmara's window didn't answer in time";

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Read as bytes, because the comparison is exact. If the file is missing the text is empty and the
// comparison fails.
std::string golden_definitions() {
  std::ifstream in(std::string(VELMARA_MCP_GOLDEN_DIR) + "/app_tool_definitions.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Looks for a key at any depth. Iterating over an object gives its values and over an array its
// elements, so one loop serves both; plain values end the recursion.
bool holds_key(const McpJson& value, const std::string& key) {
  if (value.is_object() && value.contains(key)) return true;
  if (value.is_structured())
    for (const auto& element : value)
      if (holds_key(element, key)) return true;
  return false;
}

TEST(AppToolDefinitions, MatchTheGoldenListAndFollowTheLibraryTools) {
  McpJson definitions = app_tool_definitions();
  // The golden file is indented by two spaces and ends with a line break, which dump leaves out.
  EXPECT_EQ(definitions.dump(2) + "\n", golden_definitions());
  // A second call must give the same text: building the list leaves nothing behind that changes
  // the next one.
  EXPECT_EQ(app_tool_definitions().dump(), definitions.dump());

  ASSERT_EQ(definitions.size(), 22u);
  int read_only = 0;
  // Each hint is a bool that adds 0 or 1, so the sum is the number of read-only tools. `get`
  // throws if a definition has no such hint of type bool.
  for (const auto& definition : definitions)
    read_only += definition["annotations"]["readOnlyHint"].get<bool>();
  EXPECT_EQ(read_only, 11);
  EXPECT_FALSE(holds_key(definitions, "default"));
  EXPECT_FALSE(definitions[3]["inputSchema"].contains("required"));  // search_progress
  EXPECT_EQ(definitions[10]["inputSchema"]["required"], McpJson::array({"find", "column"}));

  McpJson listed = dispatch_mcp_method(1, "tools/list", McpJson::object()).value()["result"]["tools"];
  ASSERT_EQ(listed.size(), 29u);  // the seven library tools lead, nothing else comes between
  // 29 less the last 22 leaves the seven library tools in front. The app tools must follow in the
  // same order as in their own list.
  EXPECT_EQ(McpJson(std::vector<McpJson>(listed.end() - 22, listed.end())), definitions);
}

TEST(AppToolRouting, PageToolsTakeTheirKindPayloadAndTimeOut) {
  McpApp app;
  // "unknown" is no argument of these tools: it shows that the arguments are passed on whole,
  // without being filtered.
  McpJson arguments{{"limit", 5}, {"unknown", true}};
  struct Case {
    const char* name;
    // When false, the page gets an empty object whatever the caller sent.
    bool forwards_arguments;
    std::chrono::seconds timeout;
  };
  // The four tools with 50 s are the ones that answer a time-out with a still-running note in the
  // next test. The others get 30 s.
  for (const Case& c :
       {Case{"run_search", true, 50s}, Case{"search_progress", false, 30s}, Case{"get_results", true, 30s},
        Case{"set_checked", true, 30s}, Case{"always_safe", true, 30s}, Case{"update_results", true, 50s},
        Case{"set_match_criteria", true, 30s}, Case{"metadata_find", true, 50s},
        Case{"metadata_prepare_replace", true, 30s}, Case{"open_process_window", false, 30s},
        Case{"offer_1x_cleanup", true, 50s}, Case{"get_theme", false, 30s}, Case{"set_theme", true, 30s},
        Case{"list_shortcuts", false, 30s}, Case{"set_shortcuts", true, 30s}}) {
    auto request = page_request(app, c.name, arguments);
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->kind, c.name);
    EXPECT_EQ(request->payload, c.forwards_arguments ? arguments : McpJson::object()) << c.name;
    EXPECT_EQ(request->timeout, c.timeout) << c.name;
    // The request points at the caller's app and holds no copy, so the app must outlive it.
    EXPECT_EQ(request->app, &app);
  }
  // Missing arguments stay null for a tool that forwards them; they are not turned into an empty
  // object.
  EXPECT_TRUE(page_request(app, "get_results", nullptr)->payload.is_null());
  // Names must match exactly, in case and in spacing. "open_database" is a tool, but it checks its
  // file first and so has no plain page request.
  for (const char* other : {"Run_search", "run_search ", "run", "open_database", "help", ""})
    EXPECT_FALSE(page_request(app, other, arguments)) << other;
}

TEST(AppToolRouting, OnlyTheLongToolsAnswerStillRunningAndOnlyOnTheTimeOut) {
  auto late = [] { return late_gui_reply(); };
  EXPECT_EQ(
      page_outcome("run_search", late())->dump(),
      R"({"finished":false,"note":"The search is still running in Velmara. Check search_progress every )"
      R"(so often; when running is false, call results_summary.","still_running":true})");
  EXPECT_EQ(
      page_outcome("update_results", late())->dump(),
      R"({"note":"Still updating the results in Velmara. Check search_progress (updating_results) )"
      R"(every so often; when it's false, call results_summary.","still_running":true,"updated":false})");
  EXPECT_EQ(page_outcome("metadata_find", late())->dump(),
            R"({"finished":false,"note":"Check search_progress, then get_results.","still_running":true})");
  EXPECT_EQ(page_outcome("offer_1x_cleanup", late())->dump(),
            R"({"note":"The cleanup dialog is open in Velmara; ask the user to answer it.","offered":true,)"
            R"("waiting_for_user":true})");

  // Without a still-running note of its own, a tool turns the time-out into an error.
  EXPECT_EQ(page_outcome("get_results", late()).error(), kWindowLate);
  // Told by the time-out itself: a page's own error in the same words passes unchanged.
  for (std::string_view text :
       {kWindowNotReady, kWindowDidNotAnswer, kWindowAnswerLate, std::string_view("No database is open")})
    EXPECT_EQ(page_outcome("run_search", tl::unexpected(std::string(text))).error(), text);
  // A real answer passes unchanged, even for a tool that has a note for the time-out.
  EXPECT_EQ(page_outcome("run_search", McpJson{{"finished", true}})->dump(), R"({"finished":true})");
}

// Runs the tools on a thread of their own while the test's thread plays the page. `call` starts a
// tool and returns a future, `emit_to` records what the tool sends, and the test answers by the
// request's id. For a tool that asks the page, answer before calling `get` on the future, or `get`
// blocks until the tool times out.
class AppToolCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `exchange` sets the flag and hands back its old value for TearDown.
    was_ready = core::window_ready.exchange(true);
    app.runtime = io.get_executor();
    // Runs on the tool's side while the test's thread reads `sent`, hence the lock. Returning
    // success only says that the request went out; the answer comes later through
    // deliver_gui_reply.
    app.emit_to = [this](std::string_view, std::string_view, const Json& payload) -> Result<void> {
      std::lock_guard lock(mutex);
      sent.push_back(payload);
      changed.notify_all();
      return {};
    };
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // `stop` is needed as well as dropping the work guard, since a request left unanswered would
    // keep `run` going. The thread is joined before the flag is put back and before the members it
    // uses are destroyed.
    work.reset();
    io.stop();
    thread.join();
    core::window_ready = was_ready;
  }
  // The lambda owns the name and the arguments, because the tool may run after `call` has
  // returned. In the result, an empty optional means that the name is no app tool; otherwise the
  // outcome holds the answer or the error text.
  std::future<std::optional<ToolOutcome>> call(std::string name, McpJson arguments) {
    return asio::co_spawn(
        io,
        [this, name = std::move(name), arguments = std::move(arguments)]() {
          return call_app_tool(app, name, arguments);
        },
        asio::use_future);
  }
  // The page's side: the next request it gets, left unanswered.
  Json next_request() {
    std::unique_lock lock(mutex);
    // There is no time limit, so use this only after a call that does reach the page. Requests are
    // handed out in the order they were sent.
    changed.wait(lock, [&] { return sent.size() > answered; });
    return sent[answered++];
  }
  // The next request, answered with `reply`.
  Json answer_next(GuiReply reply) {
    Json request = next_request();
    // The id ties the reply to the tool that is waiting for it, so the request has to be read
    // first.
    deliver_gui_reply(request["id"].get<std::uint64_t>(), std::move(reply));
    return request;
  }
  std::size_t sent_count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }

  asio::io_context io;
  // Keeps `run` from returning while there is nothing to do, such as before the first call.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  McpApp app;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> sent;
  // How many requests next_request has handed out, answered or not. It is the index of the next
  // one and never exceeds the size of `sent`.
  std::size_t answered = 0;
  bool was_ready = false;
};

TEST_F(AppToolCallTest, OpenDatabaseChecksTheFileAndSendsItsPathUnescaped) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "My Library");
  // Characters with a meaning in URLs: if the path were decoded, "%20" would become a space, and a
  // '?' or '#' read as URL syntax would cut the name short.
  for (std::string name : {"a%20b.sqlite", "100% ?#x.sqlite"}) {
    std::string path = (dir.path() / "My Library" / name).string();
    // One letter is no database, yet the call goes through: the tool looks only for a file and
    // leaves opening it to the page.
    std::ofstream(path) << "x";
    auto answer = call("open_database", McpJson{{"path", path}});
    Json request = answer_next(McpJson{{"opened", true}});
    EXPECT_EQ(request["kind"], "open_database");
    EXPECT_EQ(request["payload"]["url"], "sqlite://" + path);
    EXPECT_EQ(answer.get()->value().dump(), R"({"opened":true})");
  }

  std::string folder = (dir.path() / "My Library").string();
  struct Case {
    McpJson arguments;
    std::string error;
  };
  // A folder does not count as a file. An absent path, a number and null arguments are all treated
  // like an empty path, so the message ends without a name.
  for (const Case& c :
       {Case{McpJson{{"path", folder}}, "No database file at " + folder},
        Case{McpJson{{"path", folder + "/gone.sqlite"}}, "No database file at " + folder + "/gone.sqlite"},
        Case{McpJson{{"path", ""}}, "No database file at "}, Case{McpJson::object(), "No database file at "},
        Case{McpJson{{"path", 7}}, "No database file at "}, Case{nullptr, "No database file at "}})
    EXPECT_EQ(call("open_database", c.arguments).get()->error(), c.error) << c.arguments.dump();
  // Just the two files above reached the page; the refusals were made before anything was sent.
  EXPECT_EQ(sent_count(), 2u);
}

// A relative path names the file from this process's folder: the page gets it whole, so the
// recent list keeps a path that names the file from anywhere.
TEST_F(AppToolCallTest, OpenDatabaseSendsARelativePathAsTheAbsolutePathItNames) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "dbs");
  std::ofstream(dir.path() / "dbs" / "Main.sqlite") << "x";
  const auto previous = std::filesystem::current_path();
  // The current folder belongs to the whole process. It may be put back only once the request has
  // arrived, because by then the path has been resolved.
  std::filesystem::current_path(dir.path());
  // Asked for again instead of using dir.path(), since the system reports the folder with symbolic
  // links resolved.
  const auto here = std::filesystem::current_path();
  auto answer = call("open_database", McpJson{{"path", "./dbs/../dbs/Main.sqlite"}});
  Json request = answer_next(McpJson{{"opened", true}});
  std::filesystem::current_path(previous);
  EXPECT_EQ(request["payload"]["url"], "sqlite://" + (here / "dbs" / "Main.sqlite").string());
  EXPECT_TRUE(answer.get());
}

TEST_F(AppToolCallTest, ForwardsTheArgumentsAsReceivedAndPassesThePageAnswer) {
  auto results = call("get_results", nullptr);
  Json request = answer_next(tl::unexpected(std::string("No results on screen")));
  EXPECT_EQ(request["kind"], "get_results");
  EXPECT_TRUE(request["payload"].is_null());
  EXPECT_EQ(results.get()->error(), "No results on screen");

  auto theme = call("get_theme", McpJson{{"ignored", 1}});
  // This tool forwards no arguments, so {"ignored": 1} reaches the page as {}.
  EXPECT_EQ(answer_next(McpJson{{"colors", McpJson::object()}})["payload"], Json::object());
  EXPECT_EQ(theme.get()->value().dump(), R"({"colors":{}})");

  // The wrong case makes it no app tool: the optional is empty, which is different from an error,
  // and the page hears nothing.
  EXPECT_FALSE(call("Get_theme", McpJson::object()).get());
  EXPECT_EQ(sent_count(), 2u);
}

TEST(AppControlTools, CancelSearchSetsTheCleanUpFlagBeforeItWaitsForTheState) {
  asio::io_context io;
  McpApp app;
  app.runtime = io.get_executor();
  app.state = std::make_shared<commands::SharedAppState>();
  // A shared handle, taken while the lock is free, so the flag can be read below while the state
  // is locked.
  sources::CancelFlag source_flag = app.state->lock_blocking()->database.cancelled;
  bool was_requested = core::cancel_requested.exchange(false);

  // Held in an optional so that the lock can be released halfway through the test.
  std::optional held(app.state->lock_blocking());
  auto answer = asio::co_spawn(io, cancel_search(app), asio::use_future);
  // No other thread runs this context, so the tool moves only inside `poll`, and what happens
  // before the lock can be checked apart from what follows.
  io.poll();  // the tool runs up to the lock and waits there
  // The process-wide flag is already set though the state is locked, so a cancel takes effect
  // there without waiting for whoever holds the lock. The source's own flag lives in the state and
  // has to wait.
  EXPECT_TRUE(core::cancel_requested.load());
  EXPECT_FALSE(source_flag->load());
  EXPECT_NE(answer.wait_for(0s), std::future_status::ready);
  held.reset();
  // A context that has run out of work counts as stopped, and `poll` would then return at once;
  // `restart` clears that.
  io.restart();
  io.poll();
  EXPECT_EQ(answer.get()->dump(), R"({"cancelled":true})");
  EXPECT_TRUE(source_flag->load());

  McpApp without_state;
  auto alone = asio::co_spawn(io, cancel_search(without_state), asio::use_future);
  io.restart();
  io.poll();
  EXPECT_EQ(alone.get()->dump(), R"({"cancelled":true})");
  core::cancel_requested = was_requested;
}

TEST(AppControlTools, OpenAppPresentsTheMainWindowWhenThereIsOne) {
  McpApp app;
  // Without a callback to present the window, the answer is the same.
  EXPECT_EQ(open_app(app).dump(), R"({"open":true})");
  int presented = 0;
  app.present_main_window = [&] { ++presented; };
  EXPECT_EQ(open_app(app).dump(), R"({"open":true})");
  EXPECT_EQ(presented, 1);
}

// Quitting: the back end's own refusal, the page's, and the exit that follows an agreement.
class QuitAppTest : public AppToolCallTest {
 protected:
  void SetUp() override {
    AppToolCallTest::SetUp();
    // Stands in for the end of the process, so the test can go on and look at the code. It also
    // notes whether the caller already had its answer. A promise takes one value, so a second exit
    // would throw.
    app.exit = [this](int code) {
      exited_after_answer = quitting.wait_for(0s) == std::future_status::ready;
      exit_code.set_value(code);
    };
  }
  void TearDown() override {
    // Joins the tools' thread first, so nothing still reads the run flags while they are cleared.
    AppToolCallTest::TearDown();
    core::search_running = false;
    core::processing_running = false;
    core::transfer_running = false;
  }
  // Shared, because both the exit callback and the test look at it.
  std::shared_future<std::optional<ToolOutcome>> quitting;
  bool exited_after_answer = false;
  std::promise<int> exit_code;
};

TEST_F(QuitAppTest, RefusedWhileARunGoesOnWithoutAskingThePage) {
  for (std::atomic<bool>* running :
       {&core::search_running, &core::processing_running, &core::transfer_running}) {
    *running = true;
    EXPECT_EQ(call("quit_app", McpJson::object()).get()->error(), kQuitWhileBusy);
    *running = false;
  }
  EXPECT_EQ(sent_count(), 0u);

  // A page reloaded mid-search refuses for itself: its text is the tool's error.
  auto refused = call("quit_app", McpJson{{"ignored", 1}});
  Json request = answer_next(tl::unexpected(std::string(kQuitRefused)));
  EXPECT_EQ(request["kind"], "quit_app");
  EXPECT_EQ(request["payload"], Json::object());
  EXPECT_EQ(refused.get()->error(), kQuitWhileBusy);

  // Processing that starts while the page is asked still stops the quit.
  auto started_meanwhile = call("quit_app", McpJson::object());
  Json asked = next_request();
  // Set between the request and the page's agreement, so only a second check after the answer can
  // catch it.
  core::processing_running = true;
  deliver_gui_reply(asked["id"].get<std::uint64_t>(), McpJson{{"ok", true}});
  EXPECT_EQ(started_meanwhile.get()->error(), kQuitWhileBusy);
}

TEST_F(QuitAppTest, TheAnswerLeavesThenTheProcessExitsWithZero) {
  auto asked = std::chrono::steady_clock::now();
  // Assigned before the page answers. The exit follows that answer, so its callback finds the
  // future in place.
  quitting = call("quit_app", McpJson::object()).share();
  answer_next(McpJson{{"ok", true}});
  // Waits for the exit. The callback writes exited_after_answer before it sets the code, so the
  // value can be read below.
  EXPECT_EQ(exit_code.get_future().get(), 0);
  EXPECT_EQ(quitting.get()->value().dump(),
            R"({"note":"Velmara is quitting. Any tool opens it again.","quit":true})");
  EXPECT_TRUE(exited_after_answer);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kQuitDelay);
}

}  // namespace
}  // namespace velmara::mcp

// The app-control tools: their definitions against the golden list, the page routing, the
// still-running answers and open_database's check, over a page that records what it is sent.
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
#include "support/temp_dir.h"

namespace velmara::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string golden_definitions() {
  std::ifstream in(std::string(VELMARA_MCP_GOLDEN_DIR) + "/app_tool_definitions.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool holds_key(const McpJson& value, const std::string& key) {
  if (value.is_object() && value.contains(key)) return true;
  if (value.is_structured())
    for (const auto& element : value)
      if (holds_key(element, key)) return true;
  return false;
}

TEST(AppToolDefinitions, MatchTheGoldenListAndFollowTheLibraryTools) {
  McpJson definitions = app_tool_definitions();
  EXPECT_EQ(definitions.dump(2) + "\n", golden_definitions());
  EXPECT_EQ(app_tool_definitions().dump(), definitions.dump());

  ASSERT_EQ(definitions.size(), 22u);
  int read_only = 0;
  for (const auto& definition : definitions)
    read_only += definition["annotations"]["readOnlyHint"].get<bool>();
  EXPECT_EQ(read_only, 11);
  EXPECT_FALSE(holds_key(definitions, "default"));
  EXPECT_FALSE(definitions[3]["inputSchema"].contains("required"));  // search_progress
  EXPECT_EQ(definitions[10]["inputSchema"]["required"], McpJson::array({"find", "column"}));

  McpJson listed = dispatch_mcp_method(1, "tools/list", McpJson::object()).value()["result"]["tools"];
  ASSERT_GE(listed.size(), 22u);
  EXPECT_EQ(McpJson(std::vector<McpJson>(listed.end() - 22, listed.end())), definitions);
}

TEST(AppToolRouting, PageToolsTakeTheirKindPayloadAndTimeOut) {
  McpApp app;
  McpJson arguments{{"limit", 5}, {"unknown", true}};
  struct Case {
    const char* name;
    bool forwards_arguments;
    std::chrono::seconds timeout;
  };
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
    EXPECT_EQ(request->app, &app);
  }
  EXPECT_TRUE(page_request(app, "get_results", nullptr)->payload.is_null());
  for (const char* other : {"Run_search", "run_search ", "run", "open_database", "help", ""})
    EXPECT_FALSE(page_request(app, other, arguments)) << other;
}

TEST(AppToolRouting, OnlyTheLongToolsAnswerStillRunningAndOnlyOnTheTimeOut) {
  auto late = [] { return ToolOutcome(tl::unexpected(std::string(kWindowAnswerLate))); };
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

  EXPECT_EQ(page_outcome("get_results", late()).error(), kWindowAnswerLate);
  for (std::string_view text :
       {kWindowNotReady, kWindowDidNotAnswer, std::string_view("No database is open")})
    EXPECT_EQ(page_outcome("run_search", tl::unexpected(std::string(text))).error(), text);
  EXPECT_EQ(page_outcome("run_search", McpJson{{"finished", true}})->dump(), R"({"finished":true})");
}

class AppToolCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::window_ready = true;
    app.runtime = io.get_executor();
    app.emit_to = [this](std::string_view, std::string_view, const Json& payload) -> Result<void> {
      std::lock_guard lock(mutex);
      sent.push_back(payload);
      changed.notify_all();
      return {};
    };
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    thread.join();
  }
  std::future<std::optional<ToolOutcome>> call(std::string name, McpJson arguments) {
    return asio::co_spawn(
        io,
        [this, name = std::move(name), arguments = std::move(arguments)]() {
          return call_app_tool(app, name, arguments);
        },
        asio::use_future);
  }
  // The page's side: the next request it gets, answered with `reply`.
  Json answer_next(GuiReply reply) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return sent.size() > answered; });
    Json request = sent[answered++];
    lock.unlock();
    deliver_gui_reply(request["id"].get<std::uint64_t>(), std::move(reply));
    return request;
  }
  std::size_t sent_count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  McpApp app;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> sent;
  std::size_t answered = 0;
};

TEST_F(AppToolCallTest, OpenDatabaseChecksTheFileAndSendsItsPathUnescaped) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "My Library");
  for (std::string name : {"a%20b.sqlite", "100% ?#x.sqlite"}) {
    std::string path = (dir.path() / "My Library" / name).string();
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
  for (const Case& c :
       {Case{McpJson{{"path", folder}}, "No database file at " + folder},
        Case{McpJson{{"path", folder + "/gone.sqlite"}}, "No database file at " + folder + "/gone.sqlite"},
        Case{McpJson{{"path", ""}}, "No database file at "}, Case{McpJson::object(), "No database file at "},
        Case{McpJson{{"path", 7}}, "No database file at "}, Case{nullptr, "No database file at "}})
    EXPECT_EQ(call("open_database", c.arguments).get()->error(), c.error) << c.arguments.dump();
  EXPECT_EQ(sent_count(), 2u);
}

TEST_F(AppToolCallTest, ForwardsTheArgumentsAsReceivedAndPassesThePageAnswer) {
  auto results = call("get_results", nullptr);
  Json request = answer_next(tl::unexpected(std::string("No results on screen")));
  EXPECT_EQ(request["kind"], "get_results");
  EXPECT_TRUE(request["payload"].is_null());
  EXPECT_EQ(results.get()->error(), "No results on screen");

  auto theme = call("get_theme", McpJson{{"ignored", 1}});
  EXPECT_EQ(answer_next(McpJson{{"colors", McpJson::object()}})["payload"], Json::object());
  EXPECT_EQ(theme.get()->value().dump(), R"({"colors":{}})");

  EXPECT_FALSE(call("Get_theme", McpJson::object()).get());
  EXPECT_EQ(sent_count(), 2u);
}

}  // namespace
}  // namespace velmara::mcp

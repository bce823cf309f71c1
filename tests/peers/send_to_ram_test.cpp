// Send to Soundminer against the fake server and decoy Soundminer: the six calls, the switch to
// the RAM database, the limits, the retries while Soundminer is not reachable, the in-use answers,
// and two commands that take turns.
#include "peers/send_to_ram.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "commands/command_table.h"
#include "support/fake_soundminer.h"
#include "support/log_capture.h"
#include "support/reply_value.h"

namespace velmara::peers {
namespace {

using nlohmann::json;
using test_support::FakeSoundminer;

// These tests end servers while links to them are in use, and a write to one that has gone would
// otherwise kill the test program.
const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
// No waiting between attempts, so the tests with retries run without delay.
const RamSendOptions kNoPause{std::chrono::milliseconds(0)};

// The paths differ only in their number, so paths(1000) ends with 999.wav and the last one
// received shows that the list arrived whole and in order.
std::vector<std::string> paths(std::size_t count) {
  std::vector<std::string> list;
  for (std::size_t i = 0; i < count; ++i) list.push_back("/media/me/Drive/sfx/" + std::to_string(i) + ".wav");
  return list;
}

// Names come in the order received, across all servers since the log was last removed, so a test
// can compare the whole sequence of calls.
std::vector<std::string> tools_called(const FakeSoundminer& soundminer) {
  std::vector<std::string> names;
  for (const auto& message : soundminer.calls("tools/call")) names.push_back(message["params"]["name"]);
  return names;
}

// The server processes that talked to us and are still there, zombies included: every one is to
// have been waited for once its link closed.
std::set<int> servers_left(const FakeSoundminer& soundminer) {
  // One server writes many lines, and the set counts its process once. A zombie keeps its folder
  // under /proc until its parent waits for it, so a child that was not waited for shows up here.
  std::set<int> left;
  for (const auto& line : soundminer.received())
    if (std::filesystem::exists("/proc/" + std::to_string(line.pid))) left.insert(line.pid);
  return left;
}

class SendToRamTest : public ::testing::Test {
 protected:
  // soundminer_ is built before this body runs, so its folder can be used here. The settings
  // folder points into it so that the user's own Claude settings can't change the in-use answers,
  // and PATH offers only the system folders.
  SendToRamTest() {
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("XDG_CONFIG_HOME", (soundminer_.folder() / "config").c_str(), 1);
  }
  FakeSoundminer soundminer_;
};

TEST_F(SendToRamTest, AddsSwitchesToTheRamDatabaseAndRepliesWithSoundminersAnswer) {
  soundminer_.start();
  // 1000 files is the largest number accepted; one more is refused in a test below.
  auto reply = send_to_soundminer_ram(paths(1000), true, kNoPause);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->dump(), R"({"added":1000,"failed":0,"ok":true})");
  // The database is asked for twice, before and after adding. The second answer decides about the
  // switch, and here it isn't "ram", so the list is fetched and the switch follows.
  EXPECT_EQ(tools_called(soundminer_),
            (std::vector<std::string>{"get_current_database", "add_to_ram_database", "get_current_database",
                                      "list_databases", "switch_database", "search_audio"}));
  auto added = soundminer_.calls("add_to_ram_database")[0]["params"]["arguments"];
  EXPECT_EQ(added["clear_first"], true);
  EXPECT_EQ(added["file_paths"].size(), 1000u);
  EXPECT_EQ(added["file_paths"][999], "/media/me/Drive/sfx/999.wav");
  EXPECT_EQ(soundminer_.calls("switch_database")[0]["params"]["arguments"], json({{"name", "RAM DB"}}));
  // The last call is a search with an empty query for a single result, and it is made even when no
  // switch was needed.
  EXPECT_EQ(soundminer_.calls("search_audio")[0]["params"]["arguments"],
            json({{"n_results", 1}, {"query", ""}}));
}

TEST_F(SendToRamTest, SwitchesOnlyWhenSoundminerIsNotOnItsRamDatabase) {
  // The type must be exactly "ram". In "its own name" the entry "x" with the type "RAM" is passed
  // over and "Audition" is taken from the next one. When the matching entry has no name, the
  // switch falls back to "RAM DB".
  struct Case {
    const char* name;
    json script;
    std::vector<std::string> tools;  // after add_to_ram_database
    std::string switched_to;         // empty: no switch
  } cases[] = {
      {"already on it",
       {{"text", {{"get_current_database", R"({"type":"ram"})"}}}},
       {"get_current_database", "search_audio"},
       ""},
      {"capitals are another type",
       {{"text", {{"get_current_database", R"({"type":"RAM"})"}}}},
       {"get_current_database", "list_databases", "switch_database", "search_audio"},
       "RAM DB"},
      {"its own name",
       {{"text",
         {{"list_databases",
           R"({"databases":[{"type":"RAM","name":"x"},{"type":"ram","name":"Audition"}]})"}}}},
       {"get_current_database", "list_databases", "switch_database", "search_audio"},
       "Audition"},
      {"listed without a name",
       {{"text", {{"list_databases", R"({"databases":[{"type":"ram"}]})"}}}},
       {"get_current_database", "list_databases", "switch_database", "search_audio"},
       "RAM DB"},
  };
  soundminer_.start();
  for (const Case& c : cases) {
    // The fake server's log grows over the whole test, so it is removed to leave only the calls of
    // this case.
    std::filesystem::remove(soundminer_.folder() / "received.log");
    soundminer_.script(c.script);
    auto reply = send_to_soundminer_ram(paths(0), false, kNoPause);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
    auto tools = tools_called(soundminer_);
    // The first two calls are the same in every case and are skipped below, which needs at least
    // two to be there.
    ASSERT_GE(tools.size(), 2u) << c.name;
    EXPECT_EQ(std::vector<std::string>(tools.begin() + 2, tools.end()), c.tools) << c.name;
    auto switched = soundminer_.calls("switch_database");
    EXPECT_EQ(switched.empty() ? "" : switched[0]["params"]["arguments"]["name"].get<std::string>(),
              c.switched_to)
        << c.name;
    // An empty list is still sent, as an empty array, and the calls after it run as usual.
    EXPECT_EQ(soundminer_.calls("add_to_ram_database")[0]["params"]["arguments"]["file_paths"],
              json::array());
  }
}

// The two checks come before any server is started: first that Soundminer runs, then that the list
// isn't over the limit. The number after "too_many:" is the limit, not the size of the list sent.
// An empty log at the end shows that no server got a single message.
TEST_F(SendToRamTest, RefusesBeforeStartingAnything) {
  auto none = send_to_soundminer_ram(paths(1), false, kNoPause);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "not_running");
  soundminer_.start();
  auto many = send_to_soundminer_ram(paths(1001), false, kNoPause);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "too_many:1000");
  EXPECT_TRUE(soundminer_.received().empty());
}

TEST_F(SendToRamTest, RetriesThreeTimesWhileSoundminerIsNotReachable) {
  soundminer_.start();
  // The first three attempts find Soundminer unreachable and the fourth succeeds, which uses up
  // all the retries.
  soundminer_.script({{"unreachable", 3}});
  test_support::LogCapture log;
  auto reply = send_to_soundminer_ram(paths(2), false, kNoPause);
  ASSERT_TRUE(reply) << reply.error().message;
  // Each attempt starts a server of its own and shakes hands again, so four attempts leave four
  // initialize messages.
  EXPECT_EQ(soundminer_.calls("initialize").size(), 4u);
  // The servers of the failed attempts must be gone too, not just the last one.
  EXPECT_EQ(servers_left(soundminer_), std::set<int>());
  std::vector<std::string> warnings;
  // Other levels are left out, so further information or debug entries don't disturb the
  // comparison.
  for (const auto& entry : log.entries())
    if (entry.level == spdlog::level::warn) warnings.push_back(entry.target + ": " + entry.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "velmara_lib::soundminer_link: Soundminer not reachable yet, retrying (1/3)",
                          "velmara_lib::soundminer_link: Soundminer not reachable yet, retrying (2/3)",
                          "velmara_lib::soundminer_link: Soundminer not reachable yet, retrying (3/3)"}));
}

// Whether another app has a server running is told apart only after the last attempt fails.
// Without one, Soundminer's own error is passed on. With one, the answer depends on whether
// Claude's settings share Soundminer.
TEST_F(SendToRamTest, TellsWhetherAnotherAppHoldsSoundminerAfterFourAttempts) {
  soundminer_.start();
  auto settings = soundminer_.folder() / "config/Claude/claude_desktop_config.json";
  std::filesystem::create_directories(settings.parent_path());
  struct Case {
    const char* name;
    bool other_app;
    std::string settings;
    std::string error;
  } cases[] = {
      {"nobody else", false, "", R"(Soundminer: Soundminer is not reachable)"},
      {"another app", true, "", "link_in_use"},
      {"Claude shares Soundminer", true,
       R"({"mcpServers":{"My SOUNDMINER":{"command":"/v","args":["--soundminer","/s"]}}})",
       "link_in_use_other"},
  };
  for (const Case& c : cases) {
    // The fake server keeps its count of attempts in this file. Left over from the case before, it
    // would make the server count as reachable too early.
    std::filesystem::remove(soundminer_.folder() / "attempts");
    std::filesystem::remove(soundminer_.folder() / "received.log");
    // Writing replaces what the case before left. The empty text of the first two cases reads as
    // no settings, so nothing is shared.
    std::ofstream(settings) << c.settings;
    soundminer_.script({{"unreachable", 4}});
    // Declared inside the loop, so the other app's server runs through the checks of this case and
    // is gone before the next one.
    std::optional<test_support::OtherAppsServer> other;
    if (c.other_app) other.emplace(soundminer_.server());
    auto reply = send_to_soundminer_ram(paths(1), false, kNoPause);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().message, c.error) << c.name;
    EXPECT_EQ(soundminer_.calls("initialize").size(), 4u) << c.name;
    EXPECT_EQ(servers_left(soundminer_), std::set<int>()) << c.name;
  }
}

// The files are already in Soundminer when the search fails, yet the whole command reports the
// failure. A failure of this kind isn't retried, which the single add_to_ram_database call shows;
// a retry would add the files again.
TEST_F(SendToRamTest, FailsWithTheFailingStepsTextAfterTheFilesWereAdded) {
  soundminer_.start();
  soundminer_.script({{"text", {{"search_audio", R"({"ok":false,"error":"search failed"})"}}}});
  auto reply = send_to_soundminer_ram(paths(1), false, kNoPause);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "Soundminer: search failed");
  EXPECT_EQ(soundminer_.calls("add_to_ram_database").size(), 1u);
}

TEST_F(SendToRamTest, TwoCommandsTakeTurnsEachWithItsOwnServer) {
  namespace asio = boost::asio;
  soundminer_.start();
  auto table = std::make_shared<commands::CommandTable>();
  commands::register_soundminer_commands(*table);
  auto context = std::make_shared<commands::CommandContext>();
  asio::io_context serial;
  asio::io_context runtime;
  // With four threads both commands could run side by side, so it is not a lack of threads that
  // keeps them apart.
  asio::thread_pool blocking(4);
  context->runtime = runtime.get_executor();
  context->blocking = blocking.get_executor();
  commands::Router router(table, context, serial.get_executor(), runtime.get_executor());
  // The callbacks below hold these promises by reference, so they must live until the work is
  // done.
  std::promise<Result<Json>> first;
  std::promise<Result<Json>> second;
  auto payload = Json::parse(R"({"paths": ["/a.wav"], "clearFirst": false})");
  router.invoke({"soundminer_add_to_ram", payload},
                [&](Result<core::Reply> r) { first.set_value(test_support::reply_value(std::move(r))); });
  router.invoke({"soundminer_add_to_ram", payload},
                [&](Result<core::Reply> r) { second.set_value(test_support::reply_value(std::move(r))); });
  // Both commands are handed over before anything runs here, so they compete for the link. run()
  // returns once the context has no work left, and join() waits for the pool, after which both
  // results are ready.
  runtime.run();
  blocking.join();
  EXPECT_TRUE(first.get_future().get());
  EXPECT_TRUE(second.get_future().get());
  auto lines = soundminer_.received();
  ASSERT_FALSE(lines.empty());
  int changes = 0;
  // Counts how often the process changes from one line to the next. Two servers in turn, A A B B,
  // give 1, while mixed lines such as A B A B give 3.
  for (std::size_t i = 1; i < lines.size(); ++i) changes += lines[i].pid != lines[i - 1].pid;
  EXPECT_EQ(changes, 1) << "one server after the other, never two at once";

  std::promise<Result<Json>> bad;
  router.invoke({"soundminer_add_to_ram", Json::parse(R"({"paths": ["/a.wav"]})")},
                [&](Result<core::Reply> r) { bad.set_value(test_support::reply_value(std::move(r))); });
  // A context that has run out of work is stopped, and run() would return at once without
  // restart(). The pool has already been joined, so this refusal has to come without it.
  runtime.restart();
  runtime.run();
  auto refused = bad.get_future().get();
  ASSERT_FALSE(refused);
  // clearFirst has no default: leaving it out is an error that names the key, and the command
  // isn't carried out.
  EXPECT_EQ(refused.error().message, "command soundminer_add_to_ram missing required key clearFirst");
}

}  // namespace
}  // namespace velmara::peers

// The window round trip with a recording page: ids, matching, the three texts, late answers and
// the mcp_reply command's arguments. The ready flag and the id counter are process-wide: each test
// starts with the flag down and counts ids from where the counter stands.
#include "mcp/gui_request.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "commands/args.h"
#include "commands/router.h"
#include "core/flags.h"

namespace velmara::mcp {
namespace {

// The text is written out here instead of taken from the header, so a change of wording in the
// code fails the test.
constexpr std::string_view kWindowLate = "Velmara's window didn't answer in time";

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The page is the emit_to function below: it records each event and never answers, so a test
// answers by calling deliver_gui_reply or the mcp_reply command itself. Requests run on the io
// context, which nothing drives until a test polls it or calls run_threads.
class GuiRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The exchange lowers the flag and remembers its old value in one step, so TearDown can put it
    // back for other tests in the process.
    was_ready = core::window_ready.exchange(false);
    base = next_gui_request_id();
    app.runtime = io.get_executor();
    // This runs on the io threads while the test thread reads the same members, so `sent` and
    // `refuse` are touched under the mutex.
    app.emit_to = [this](std::string_view window, std::string_view event,
                         const Json& payload) -> Result<void> {
      std::lock_guard lock(mutex);
      // A refused send leaves no record and wakes nobody, so await_sent must not be used for it.
      if (refuse) return fail("No main window is connected");
      sent.push_back(
          Json{{"window", std::string(window)}, {"event", std::string(event)}, {"payload", payload}});
      changed.notify_all();
      return {};
    };
  }
  // Starting the threads is a separate step so that a test can first poll the context on its own
  // thread and look at requests that are still waiting.
  void run_threads() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    // Stopping makes run() return even with timers pending. Without it, a request left open could
    // hold the joins below for its full 30 seconds.
    io.stop();
    for (auto& thread : threads) thread.join();
    core::window_ready = was_ready;
  }
  // The future becomes ready only when something runs the context, so get() on it blocks forever
  // unless run_threads was called first.
  std::future<GuiReply> ask(std::string kind, std::chrono::nanoseconds timeout = 30s) {
    return asio::co_spawn(io,
                          mcp_gui_request(McpGuiRequest{std::move(kind), McpJson::object(), timeout, &app}),
                          asio::use_future);
  }
  // Waits without a time limit until `count` events have been sent in this test, then returns a
  // copy of the one with that number, counted from 1.
  Json await_sent(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return sent.size() >= count; });
    return sent[count - 1];
  }

  asio::io_context io;
  // Keeps run() from returning while no request is open. Without it the threads could end before
  // the test's first request.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  McpApp app;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> sent;
  bool refuse = false;
  bool was_ready = false;
  std::uint64_t base = 0;  // the id the test's first request takes
};

TEST_F(GuiRequestTest, WaitsForTheWindowThenMatchesAnswersById) {
  auto first = ask("settings");
  auto second = ask("results_summary");
  io.poll();  // both requests run to their first look at the flag, and wait
  // A request takes its id only once the window is ready, so the two waiting ones have not moved
  // the counter.
  EXPECT_EQ(next_gui_request_id(), base);
  EXPECT_TRUE(sent.empty());
  core::window_ready = true;
  run_threads();
  Json one = await_sent(1);
  Json two = await_sent(2);
  ASSERT_TRUE(one.is_object()) << one.dump();
  EXPECT_EQ(one["window"], "main");
  EXPECT_EQ(one["event"], "mcp-request");
  // The two requests take their ids in whichever order they run; "settings" is `first`.
  const Json& settings = one["payload"]["kind"] == "settings" ? one : two;
  // The two ids are base and base + 1 in unknown order, and their sum is 2 * base + 1. Subtracting
  // this id from the sum gives the other one: with base 5 and first_id 6, 11 - 6 = 5.
  std::uint64_t first_id = settings["payload"]["id"].get<std::uint64_t>();
  EXPECT_EQ(one["payload"].dump(),
            fmt::format(R"({{"id":{},"kind":"{}","payload":{{}}}})", one["payload"]["id"].get<int>(),
                        one["payload"]["kind"].get<std::string>()));
  EXPECT_EQ(std::set<std::uint64_t>(
                {one["payload"]["id"].get<std::uint64_t>(), two["payload"]["id"].get<std::uint64_t>()}),
            std::set<std::uint64_t>({base, base + 1}));

  // The second is answered first.
  EXPECT_TRUE(deliver_gui_reply(2 * base + 1 - first_id, tl::unexpected(std::string("page failed"))));
  EXPECT_TRUE(deliver_gui_reply(first_id, McpJson{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(second.get().error(), "page failed");
  // The object was built with "b" first. The answer comes out with its keys sorted.
  EXPECT_EQ(first.get()->dump(), R"({"a":2,"b":1})");
  EXPECT_FALSE(deliver_gui_reply(first_id, McpJson()));  // answered already
  EXPECT_EQ(next_gui_request_id(), base + 2);
}

TEST_F(GuiRequestTest, TimeOutsAndSendFailuresEndTheRequestAndItsEntry) {
  core::window_ready = true;
  run_threads();
  // The page never answers, so the short limit is sure to run out.
  auto late = ask("run_search", 30ms);
  const GuiReply timed_out = late.get();
  EXPECT_EQ(timed_out.error(), kWindowLate);
  // The flag lets a caller tell a window that is still busy from one that failed, without
  // comparing texts.
  EXPECT_TRUE(timed_out.late);
  // The request removed its entry when it timed out, so an answer that comes afterwards finds
  // nobody and is reported as undelivered.
  EXPECT_FALSE(deliver_gui_reply(base, McpJson("late")));

  {
    std::lock_guard lock(mutex);
    refuse = true;
  }
  EXPECT_EQ(ask("settings").get().error(), "No main window is connected");
  // A failed send has used up an id as well, base + 1, and its entry is gone too.
  EXPECT_FALSE(deliver_gui_reply(base + 1, McpJson()));
  EXPECT_EQ(next_gui_request_id(), base + 2);
}

TEST_F(GuiRequestTest, TheReplyCommandReadsItsArguments) {
  run_threads();
  commands::CommandTable table;
  register_window_round_trip_commands(table);
  const commands::Command* reply = table.find("mcp_reply");
  ASSERT_NE(reply, nullptr);
  commands::CommandContext context;
  // Runs the command body on the io threads and waits for it, so `args` stays alive until the
  // coroutine has finished.
  auto call = [&](Json payload) {
    commands::Args args("mcp_reply", std::move(payload));
    return asio::co_spawn(io, reply->async_body(args, context), asio::use_future).get();
  };
  EXPECT_EQ(call(Json::object()).error().message, "command mcp_reply missing required key id");
  // Only the start of the message is compared, since the detail after the colon describes the
  // value that could not be read.
  EXPECT_EQ(call(Json{{"id", -1}}).error().message.rfind("invalid args `id` for command `mcp_reply`: ", 0),
            0u);
  EXPECT_EQ(call(Json{{"id", base + 99}, {"result", 1}}).value(), Json());  // nobody waits: null all the same

  core::window_ready = true;
  auto failed = ask("get_theme");
  // Waiting for the event makes sure the request is under way. A reply given earlier could find no
  // entry and be dropped.
  await_sent(1);
  // The reply carries both a result and an error. The error wins, and the command itself still
  // succeeds with null.
  EXPECT_EQ(
      call(Json{{"id", base}, {"result", Json{{"x", 1}}}, {"error", "Error: Unknown request: get_theme"}})
          .value(),
      Json());
  EXPECT_EQ(failed.get().error(), "Error: Unknown request: get_theme");
  auto empty = ask("settings");
  await_sent(2);
  // A null error counts as no error, and a missing result becomes null, so the request ends in
  // success with an empty value.
  call(Json{{"id", base + 1}, {"error", nullptr}});
  EXPECT_EQ(empty.get().value(), McpJson());
}

}  // namespace
}  // namespace velmara::mcp

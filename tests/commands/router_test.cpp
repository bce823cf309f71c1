// The router: lookup, the argument texts, and the order in which replies come back.
#include "commands/router.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "commands/args.h"
#include "support/reply_value.h"

namespace velmara::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds the two executors of a router and gathers the replies. Neither context runs until run() is
// called, so a test can queue several commands first and fix the order in which they were invoked.
struct Harness {
  asio::io_context serial;
  asio::io_context runtime;
  std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>();
  // Replies may arrive on the serial thread and on the runtime threads at once, so the slots take
  // this lock to append. Tests read the vector without it after those threads are joined.
  std::mutex replies_mutex;
  std::vector<std::string> replies;

  // The router shares `table`, so commands may be added through the harness before the call. The
  // context is empty, and the command bodies in these tests make no use of it.
  Router router() {
    return Router(table, std::make_shared<CommandContext>(), serial.get_executor(), runtime.get_executor());
  }
  // The slot keeps a pointer to the harness, which must outlive it. Values are recorded as JSON
  // text, so a string keeps its quotes: label "fast" with the value "fast" gives `fast:"fast"`,
  // while an error gives `label:error message`.
  ReplySlot collect(std::string label) {
    return [this, label](Result<core::Reply> reply) {
      Result<Json> result = test_support::reply_value(std::move(reply));
      std::lock_guard lock(replies_mutex);
      replies.push_back(label + ":" + (result ? result->dump() : "error " + result.error().message));
    };
  }
  // Drives the runtime on the calling thread and the serial context on one other thread. Each
  // run() returns when its context has no work left, so commands must be invoked before this call.
  void run() {
    std::thread serial_thread([this] { serial.run(); });
    runtime.run();
    serial_thread.join();
  }
};

// Runs one synchronous command and gives its reply.
Result<Json> call(CommandTable& table, std::string name, std::optional<Json> payload) {
  Harness harness;
  // A copy of the table, so that the harness shares nothing with the caller's table.
  harness.table = std::make_shared<CommandTable>(table);
  // Stays as it is if the slot is not called, so a lost reply shows up as an error text in the
  // comparison.
  Result<Json> reply = fail("no reply");
  // The router is a temporary that is gone before run() starts, so the queued command must not
  // depend on it. The slot writes to a local variable, which is read only after run() has joined
  // the serial thread.
  bool found = harness.router().invoke({name, std::move(payload)}, [&](Result<core::Reply> r) {
    reply = test_support::reply_value(std::move(r));
  });
  if (!found) return fail("not found");
  harness.run();
  return reply;
}

// Four commands that cover the argument kinds: required strings and booleans, an optional number,
// a list and an unsigned integer. Each returns what it parsed, or the parse error unchanged.
CommandTable open_db_like_table() {
  CommandTable table;
  table.add_sync("open_db", [](const Args& args, CommandContext&) -> Result<Json> {
    auto url = args.required<std::string>("url");
    // Keys are checked in this order and the first error ends the command. With `url` missing and
    // `isCompare` of the wrong type, the reply names `url`.
    if (!url) return tl::unexpected(url.error());
    auto is_compare = args.required<bool>("isCompare");
    if (!is_compare) return tl::unexpected(is_compare.error());
    return Json{{"url", *url}, {"isCompare", *is_compare}};
  });
  table.add_sync("play_audio", [](const Args& args, CommandContext&) -> Result<Json> {
    // There are two layers: the outer result fails on a bad value, and the inner optional is empty
    // when the key is absent or null.
    auto start = args.optional<double>("start");
    if (!start) return tl::unexpected(start.error());
    return start->value_or(0.0);
  });
  table.add_sync("reveal_files", [](const Args& args, CommandContext&) -> Result<Json> {
    auto paths = args.required<std::vector<std::string>>("paths");
    if (!paths) return tl::unexpected(paths.error());
    return paths->size();
  });
  table.add_sync("mcp_reply", [](const Args& args, CommandContext&) -> Result<Json> {
    auto id = args.required<std::uint64_t>("id");
    if (!id) return tl::unexpected(id.error());
    return *id;
  });
  return table;
}

// Names must match exactly: another letter case or a trailing space makes invoke() return false.
// The slot is then not called, and run() finds nothing to do.
TEST(Router, UnknownNameIsNotHandledAndNothingRuns) {
  Harness harness;
  bool ran = false;
  harness.table->add_sync("get_current_version", [&](const Args&, CommandContext&) -> Result<Json> {
    ran = true;
    return "2.0.2";
  });
  EXPECT_FALSE(harness.router().invoke({"Get_Current_Version", Json::object()}, harness.collect("x")));
  EXPECT_FALSE(harness.router().invoke({"get_current_version ", Json::object()}, harness.collect("x")));
  harness.run();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(harness.replies.empty());
  EXPECT_EQ(not_found_text("nope"), "Command nope not found");
}

TEST(Router, ArgumentErrorsUseTheShellTexts) {
  CommandTable table = open_db_like_table();
  struct Case {
    const char* command;
    std::optional<Json> payload;
    std::string expected;
  };
  // A null or array payload counts as an object without the key, whereas a null under a required
  // key counts as present with the wrong type. No payload at all stands for a call with raw bytes,
  // and there even the optional `start` is an error. In a list the wrong element is named: `["a",
  // 3]` reports the integer 3.
  const Case cases[] = {
      {"open_db", Json::object(), "error command open_db missing required key url"},
      {"open_db", Json(), "error command open_db missing required key url"},
      {"open_db", Json::array({"x"}), "error command open_db missing required key url"},
      {"open_db", Json{{"url", nullptr}, {"isCompare", false}},
       "error invalid args `url` for command `open_db`: invalid type: null, expected a string"},
      {"open_db", Json{{"url", "sqlite:///a.sqlite"}, {"isCompare", "yes"}},
       "error invalid args `isCompare` for command `open_db`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"open_db", Json{{"isCompare", "yes"}}, "error command open_db missing required key url"},
      {"open_db", std::nullopt,
       "error command open_db expected a value for key url but the IPC call used a bytes payload"},
      {"play_audio", std::nullopt,
       "error command play_audio expected a value for key start but the IPC call used a bytes payload"},
      {"mcp_reply", Json{{"id", -1}},
       "error invalid args `id` for command `mcp_reply`: invalid value: integer `-1`, expected u64"},
      {"mcp_reply", Json{{"id", 1.5}},
       "error invalid args `id` for command `mcp_reply`: invalid type: floating point `1.5`, expected u64"},
      {"reveal_files", Json{{"paths", Json::array({"a", 3})}},
       "error invalid args `paths` for command `reveal_files`: invalid type: integer `3`, expected a string"},
      {"reveal_files", Json{{"paths", "a"}},
       "error invalid args `paths` for command `reveal_files`: invalid type: string \"a\", expected a "
       "sequence"},
  };
  for (const auto& c : cases) {
    auto reply = call(table, c.command, c.payload);
    std::string text = reply ? reply->dump() : "error " + reply.error().message;
    EXPECT_EQ(text, c.expected) << c.command << " " << (c.payload ? c.payload->dump() : "bytes");
  }
}

TEST(Router, OptionalKeysTakeNullAsAbsentAndExtraKeysAreIgnored) {
  CommandTable table = open_db_like_table();
  EXPECT_EQ(call(table, "play_audio", Json::object()).value(), 0.0);
  EXPECT_EQ(call(table, "play_audio", Json{{"start", nullptr}}).value(), 0.0);
  EXPECT_EQ(call(table, "play_audio", Json{{"start", 2.5}, {"path", "x"}}).value(), 2.5);
  // 18446744073709551615 is the largest 64-bit unsigned value. A detour through a signed integer
  // or a double would change it.
  EXPECT_EQ(call(table, "mcp_reply", Json{{"id", 18446744073709551615ull}}).value(), 18446744073709551615ull);
  EXPECT_EQ(call(table, "open_db", Json{{"url", "u"}, {"isCompare", true}, {"pref", 1}}).value(),
            (Json{{"url", "u"}, {"isCompare", true}}));
}

// "slow" is invoked first and finishes only once the reply of "fast" has come back.
TEST(Router, AsyncRepliesComeInCompletionOrderWhileSyncCommandsKeepTheirs) {
  Harness harness;
  // Set on whichever thread delivers the reply of "fast" and read by the "slow" coroutine, hence
  // atomic.
  std::atomic<bool> fast_replied{false};
  harness.table->add_async("slow", [&](const Args& args, CommandContext&) -> asio::awaitable<Result<Json>> {
    // Gives the runtime back until the reply of "fast" is in.
    while (!fast_replied.load()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return args.command();
  });
  harness.table->add_async("fast", [](const Args& args, CommandContext&) -> asio::awaitable<Result<Json>> {
    co_return args.command();
  });
  std::atomic<int> running_sync{0};
  std::atomic<bool> overlapped{false};
  harness.table->add_sync("sync", [&](const Args& args, CommandContext&) -> Result<Json> {
    // fetch_add gives the count before the addition, so anything but 0 means that another "sync"
    // body is still inside. The sleep below widens the window in which an overlap would be seen.
    if (running_sync.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(20ms);
    running_sync.fetch_sub(1);
    return args.payload().at("n");
  });
  Router router = harness.router();
  ASSERT_TRUE(router.invoke({"slow", Json::object()}, harness.collect("slow")));
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(router.invoke({"sync", Json{{"n", n}}}, harness.collect("sync")));
  ReplySlot collect_fast = harness.collect("fast");
  // The flag is set after the reply is recorded. The other way round, "slow" could finish and
  // record its reply first.
  ASSERT_TRUE(router.invoke({"fast", Json::object()}, [&](Result<core::Reply> reply) {
    collect_fast(std::move(reply));
    fast_replied = true;
  }));

  // Two runtime threads, as in the application.
  std::thread second([&] { harness.runtime.run(); });
  // Takes the calling thread as the other runtime thread and runs the serial context beside it.
  harness.run();
  second.join();
  EXPECT_FALSE(overlapped);
  std::vector<std::string> sync_replies, async_replies;
  // The two kinds are compared apart, since nothing fixes how synchronous and asynchronous replies
  // interleave. rfind with position 0 tests for a prefix.
  for (const auto& reply : harness.replies)
    (reply.rfind("sync", 0) == 0 ? sync_replies : async_replies).push_back(reply);
  EXPECT_EQ(sync_replies, (std::vector<std::string>{"sync:0", "sync:1", "sync:2"}));
  EXPECT_EQ(async_replies, (std::vector<std::string>{"fast:\"fast\"", "slow:\"slow\""}));
}

// The exception's text becomes the error reply. Comparing the whole vector also shows that there
// was exactly one reply.
TEST(Router, ABodyThatThrowsStillRepliesOnce) {
  Harness harness;
  harness.table->add_sync(
      "boom", [](const Args&, CommandContext&) -> Result<Json> { throw std::runtime_error("bad"); });
  ASSERT_TRUE(harness.router().invoke({"boom", Json::object()}, harness.collect("boom")));
  harness.run();
  EXPECT_EQ(harness.replies, (std::vector<std::string>{"boom:error command boom failed: bad"}));
}

// The spaces in "[1 , 2]" are the point: parsing the text and writing it again would give "[1,2]".
TEST(Router, TextABodyWroteReachesTheReplySlotAsWritten) {
  Harness harness;
  harness.table->add_async("written",
                           [](const Args&, CommandContext&) -> asio::awaitable<Result<core::Reply>> {
                             co_return core::Reply::written("[1 , 2]");
                           });
  std::optional<Result<core::Reply>> reply;
  ASSERT_TRUE(harness.router().invoke({"written", Json::object()},
                                      [&](Result<core::Reply> r) { reply = std::move(r); }));
  harness.run();
  // Checks in turn that a reply came, that it is no error and that it holds text; the last line
  // may use it only after all three.
  ASSERT_TRUE(reply && *reply && (*reply)->is_text());
  EXPECT_EQ((*reply)->text(), "[1 , 2]");
}

// A synchronous command that waits for an answer from elsewhere (a playback command waiting for a
// sound to load) keeps its place in the order but does not hold the commands after it.
TEST(Router, ASyncCommandWaitingForItsAnswerElsewhereHoldsNoLaterCommand) {
  Harness harness;
  std::promise<void> release;
  // A shared future can be copied, so the waiting function can keep its own copy.
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> order;  // touched on the serial executor only
  // The body runs in its turn on the serial executor and hands back a function that waits. That
  // function runs on the runtime, which leaves the serial thread free for the next command.
  harness.table->add_sync("slow", QueuedBody([&](const Args&, CommandContext&) -> Result<AnswerWait> {
                            order.push_back("slow");
                            return AnswerWait([released]() -> Result<Json> {
                              released.wait();
                              return "loaded";
                            });
                          }));
  // Fails before it has anything to wait for, so its error can be sent while "slow" is still
  // waiting.
  harness.table->add_sync("refused", QueuedBody([](const Args&, CommandContext&) -> Result<AnswerWait> {
                            return fail_text("bad arguments");
                          }));
  harness.table->add_sync("quick", [&](const Args&, CommandContext&) -> Result<Json> {
    order.push_back("quick");
    return "done";
  });
  std::promise<Result<Json>> quick;
  const Router router = harness.router();
  ASSERT_TRUE(router.invoke({"slow", Json::object()}, harness.collect("slow")));
  ASSERT_TRUE(router.invoke({"refused", Json::object()}, harness.collect("refused")));
  ASSERT_TRUE(router.invoke({"quick", Json::object()}, [&](Result<core::Reply> reply) {
    quick.set_value(test_support::reply_value(std::move(reply)));
  }));
  auto runtime_work = asio::make_work_guard(harness.runtime);  // the wait arrives from the serial thread
  std::thread serial([&] { harness.serial.run(); });
  std::thread runtime([&] { harness.runtime.run(); });
  auto answered = quick.get_future();
  // The outcome is stored and asserted after the joins: an ASSERT that returned here would destroy
  // running threads and end the program. The time limit and the release below let the test finish
  // even when "quick" was held up.
  const bool before_release = answered.wait_for(10s) == std::future_status::ready;
  release.set_value();
  // Once the serial thread is done, its waits have been handed over. Only then may the guard go,
  // after which the runtime finishes them and returns.
  serial.join();
  runtime_work.reset();
  runtime.join();
  ASSERT_TRUE(before_release) << "the quick command waited behind the slow one";
  EXPECT_EQ(answered.get().value_or("error"), "done");
  EXPECT_EQ(order, (std::vector<std::string>{"slow", "quick"}));
  // "refused" was invoked after "slow" but replies first, because "slow" waits for the release.
  // The reply of "quick" went to its own promise and is not in this list.
  EXPECT_EQ(harness.replies, (std::vector<std::string>{"refused:error bad arguments", "slow:\"loaded\""}));
}

}  // namespace
}  // namespace velmara::commands

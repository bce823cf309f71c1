// The link server over real loopback sockets, with a tool layer whose "slow" tool waits until
// the test opens its gate. The gate lives on its own strand, so opening it before the tool has
// begun to wait still lets the tool through.
#include "mcp/link_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <string_view>
#include <thread>

#include "mcp/endpoint.h"
#include "support/connection_crowd.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace velmara::mcp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The server runs on three threads over `io` while the test body stays on the main thread and
// talks to it through blocking sockets. What the server did is read back from `events` and `log`,
// which often have to be awaited because those threads run on by themselves.
class LinkServerTest : public ::testing::Test {
 protected:
  // The `{}` becomes an empty std::function, which start_server checks for before calling it, so
  // the options keep their defaults.
  void SetUp() override { start_server({}); }
  // Returns once the server listens, with `port` and `token` filled in. Meant to run once per
  // test: it replaces `gate` without the strand and adds three more threads to those TearDown
  // joins.
  void start_server(const std::function<void(McpServerOptions&)>& adjust) {
    // An expiry of time_point::max() is never reached, so a wait on the gate ends only through
    // cancel() in open_gate.
    gate = std::make_unique<asio::steady_timer>(gate_strand, asio::steady_timer::time_point::max());
    auto app = std::make_shared<McpApp>();
    app->runtime = io.get_executor();
    app->events = &events;
    app->tools = [this](const McpApp&, std::string name, McpJson) -> asio::awaitable<ToolOutcome> {
      // Running pass_gate on gate_strand keeps its look at gate_open and the start of its wait
      // from interleaving with open_gate, though three threads run `io`.
      if (name == "slow") co_await asio::co_spawn(gate_strand, pass_gate(), asio::use_awaitable);
      co_return McpJson(name);
    };
    // The callback holds this local by reference, which works because get() below keeps the
    // function from returning until the port has arrived. A second call of the callback would
    // throw, since a promise takes one value.
    std::promise<std::uint16_t> listening;
    McpServerOptions options{dir.path() / "Velmara" / "mcp-endpoint.json", 1024,
                             [&listening](std::uint16_t port) { listening.set_value(port); }};
    if (adjust) adjust(options);
    start_mcp_server(app, options);
    // run() returns as soon as a context has no work, so the threads start only after
    // start_mcp_server has given it some.
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    port = listening.get_future().get();
    // Relies on the endpoint file being complete by the time the port is reported; the result is
    // dereferenced without a check.
    token = read_endpoint_file(options.endpoint_path)->token;
  }
  // stop() makes run() return even with an accept or a closed gate still pending, so a test may
  // end with a slow tool waiting. The join must come before the members go, as the threads use
  // `this` and destroying a joinable std::thread terminates the process.
  void TearDown() override {
    io.stop();
    for (auto& thread : threads) thread.join();
  }

  // A blocking peer with an io_context of its own that is never run, since synchronous calls don't
  // need it. It shares nothing with the server's threads, and destroying it closes the socket.
  struct Client {
    asio::io_context io;
    tcp::socket socket{io};
    asio::streambuf buffer;
    void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
    // The next line, or "<end>" when the server closed the link.
    std::string line() {
      // End of stream and a reset both land here, and an unterminated rest is not reported.
      // Nothing limits the wait: with neither a line nor a close the call blocks.
      boost::system::error_code error;
      std::size_t length = asio::read_until(socket, buffer, '\n', error);
      if (error) return "<end>";
      // `length` counts the line feed, hence the -1. read_until may have taken in more than one
      // line: with "A\nB\n" buffered, length is 2, "A" is returned and consume(2) leaves "B\n" for
      // the next call.
      std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length - 1);
      buffer.consume(length);
      return text;
    }
  };
  // An empty `first_line` sends nothing, which leaves the connection waiting for its token. The
  // line goes out as given, so callers add the line feed themselves.
  std::unique_ptr<Client> connect(std::string first_line) {
    auto client = std::make_unique<Client>();
    client->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (!first_line.empty()) client->send(first_line);
    return client;
  }
  asio::awaitable<void> pass_gate() {
    // cancel() wakes only waits already pending, so a tool that arrives after the opening depends
    // on this flag. Both are touched only on gate_strand, which is why there is no lock.
    if (gate_open) co_return;
    boost::system::error_code ignored;
    // A cancelled wait completes with an error, which use_awaitable alone would throw into the
    // tool; redirect_error turns the opening into a plain return.
    co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  void open_gate() {
    asio::post(gate_strand, [this] {
      gate_open = true;
      gate->cancel();
    });
  }
  // Waits until `ready` holds, looking whenever an event or log line may have changed it; generous,
  // so a loaded machine slows the test rather than failing it.
  void await(std::string_view what, const std::function<bool()>& ready) {
    // `ready` runs on the test thread about every 5 ms and once more in the assertion, so it
    // should be a condition that stays true once reached. A failed ASSERT leaves only this helper;
    // the calling test goes on.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ready() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(ready()) << "waited 120 s for " << what;
  }
  // The count carried by each event so far, in order. Two links followed by one leaving read 1, 2,
  // 1, so the size tells how many changes there were and the last element how many links remain.
  std::vector<std::uint64_t> counts() {
    std::vector<std::uint64_t> out;
    for (const Json& payload : events.payloads("mcp-connections"))
      out.push_back(payload.get<std::uint64_t>());
    return out;
  }
  std::size_t logged(std::string_view message) {
    std::size_t found = 0;
    for (const auto& entry : log.entries())
      if (entry.target == "velmara_lib::mcp" && entry.message == message) ++found;
    return found;
  }

  // Members are destroyed in reverse order: the gate before the `io` it belongs to, and `io`,
  // which drops the coroutines still suspended, before the events and log those coroutines may
  // refer to.
  test_support::TempDir dir;
  test_support::LogCapture log;
  test_support::RecordingEventSink events;
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> gate_strand = asio::make_strand(io);
  std::unique_ptr<asio::steady_timer> gate;
  bool gate_open = false;  // on gate_strand
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(LinkServerTest, PublishesItsPortAndAFreshTokenAndRefusesWrongFirstLines) {
  std::ifstream in(dir.path() / "Velmara" / "mcp-endpoint.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Doubled braces are literal ones to fmt. The whole file is compared, so a space, a further key
  // or a trailing line feed would fail.
  EXPECT_EQ(text, fmt::format(R"({{"port":{},"token":"{}"}})", port, token));
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(logged(fmt::format("MCP: listening on 127.0.0.1:{}", port)), 1u);

  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The 200 bytes carry no line feed and the client stays open, so the server has to refuse them
  // without waiting for the end of the line.
  const std::string refused[] = {upper + "\n", "\n", std::string(200, 'a'), token + "x\n", "\xff\n"};
  for (const std::string& first : refused) EXPECT_EQ(connect(first)->line(), "<end>");
  {
    // Closing only the sending side gives the server an end of stream with no token at all, while
    // the client can still read how the server reacts.
    auto silent = connect("");
    silent->socket.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(silent->line(), "<end>");
  }
  // Six connections were refused: four of the listed first lines and the silent one count as a
  // wrong secret, while the "\xff" line is logged as invalid UTF-8 instead.
  await("5 times the log line 'MCP: connection ended: wrong secret'",
        [&] { return logged("MCP: connection ended: wrong secret") == 5; });
  EXPECT_EQ(logged("MCP: connection ended: stream did not contain valid UTF-8"), 1u);
  EXPECT_TRUE(counts().empty());
  EXPECT_EQ(mcp_connection_count.load(), 0u);
}

TEST_F(LinkServerTest, CountsConnectionsAndAnswersEachLine) {
  // Blanks and a carriage return around the token are accepted, unlike the extra "x" of the
  // refused lines above.
  auto first = connect("  " + token + " \r\n");
  first->send(
      "\n   \r\n"
      R"({"id":1,"method":"ping"})"
      "\n");
  // This being the first line to arrive shows that the empty and the blank line before the ping
  // got no answer.
  EXPECT_EQ(first->line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  auto second = connect(token + "\n");
  second->send(R"({"id":"b","method":"tools/call","params":{"name":"fast"}})"
               "\n");
  EXPECT_EQ(
      second->line(),
      R"({"id":"b","jsonrpc":"2.0","result":{"content":[{"text":"\"fast\"","type":"text"}],"isError":false}})");
  EXPECT_EQ(counts(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(logged("MCP: assistant connected"), 2u);
  EXPECT_EQ(logged("MCP: fast"), 1u);

  // Over-long: answered as unreadable and skipped; the connection goes on.
  first->send(std::string(3000, ' ') +
              "\n"
              R"({"id":2,"method":"ping"})"
              "\n");
  // The 3000 spaces exceed the bound of 1024 set in start_server. A short blank line gets no
  // answer, so this error can come only from the length.
  EXPECT_EQ(
      first->line(),
      R"({"error":{"code":-32700,"message":"Parse error: line longer than 1024 bytes"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(first->line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");

  first->socket.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(first->line(), "<end>");
  // The client may see the end before the event is recorded, so the count is awaited rather than
  // read at once.
  await("3 connection counts", [&] { return counts().size() == 3; });
  EXPECT_EQ(counts().back(), 1u);
  EXPECT_EQ(logged("MCP: assistant disconnected"), 1u);
}

TEST_F(LinkServerTest, HalfCloseStillGetsTheSlowAnswerBeforeTheEnd) {
  auto client = connect(token + "\n");
  client->send(R"({"id":1,"method":"tools/call","params":{"name":"slow"}})"
               "\n"
               R"({"id":2,"method":"tools/call","params":{"name":"fast"}})"
               "\n");
  EXPECT_EQ(McpJson::parse(client->line())["id"], 2);  // answers leave as they finish
  client->socket.shutdown(tcp::socket::shutdown_send);
  // The half-closed link still owes an answer here, so it is still counted as connected until the
  // gate opens.
  await("1 times the log line 'MCP: slow'", [&] { return logged("MCP: slow") == 1; });
  EXPECT_EQ(logged("MCP: assistant disconnected"), 0u);
  EXPECT_EQ(mcp_connection_count.load(), 1u);
  open_gate();
  EXPECT_EQ(McpJson::parse(client->line())["id"], 1);
  EXPECT_EQ(client->line(), "<end>");
  await("1 times the log line 'MCP: assistant disconnected'",
        [&] { return logged("MCP: assistant disconnected") == 1; });
  EXPECT_EQ(counts(), (std::vector<std::uint64_t>{1, 0}));
}

TEST_F(LinkServerTest, InvalidUtf8EndsTheLinkButStartedAnswersStillLeave) {
  auto client = connect(token + "\n");
  client->send(R"({"id":1,"method":"tools/call","params":{"name":"slow"}})"
               "\n");
  // The slow call has to be under way before the bad bytes go out, or there would be no started
  // answer to wait for.
  await("1 times the log line 'MCP: slow'", [&] { return logged("MCP: slow") == 1; });
  client->send("{\"id\":2,\"method\":\"p\xffng\"}\n");
  await("1 times the log line 'MCP: connection ended: stream did not contain valid UTF-8'",
        [&] { return logged("MCP: connection ended: stream did not contain valid UTF-8") == 1; });
  // The count falls to 0 with the gate still shut, unlike after a half-close, where the link stays
  // counted until its last answer has left.
  EXPECT_EQ(counts(), (std::vector<std::uint64_t>{1, 0}));
  open_gate();
  EXPECT_EQ(McpJson::parse(client->line())["id"], 1);
  EXPECT_EQ(client->line(), "<end>");
}

TEST_F(LinkServerTest, APeerGoneMidLineLeavesNothingCounted) {
  {
    auto client = connect(token + "\n{\"id\":1,\"method\":\"tools/call\",\"params\":{\"na");
    // Waiting for the count makes sure the link was made before the client is destroyed at the end
    // of the block, which closes the socket in the middle of a line.
    await("1 connection counts", [&] { return counts().size() == 1; });
  }
  await("2 connection counts", [&] { return counts().size() == 2; });
  EXPECT_EQ(counts().back(), 0u);
  EXPECT_EQ(mcp_connection_count.load(), 0u);
}

// Another local process holds 1,100 connections that never send the token and opens again each
// one the server closes: the server keeps few of them, so the descriptors last and an assistant
// with the token still links and is answered.
TEST_F(LinkServerTest, IdleConnectionsWithoutTheTokenUseNoRoomOfTheAssistants) {
  test_support::ConnectionCrowd crowd(port, 1100, "");
  // The crowd opens a connection again only after the server closed one, so every opening past the
  // first 1100 stands for a connection the server turned away.
  ASSERT_TRUE(crowd.await_opened(1100 + 2 * McpServerOptions{}.max_waiting)) << "the crowd reopening";
  std::size_t descriptors = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++descriptors;
  // The listing covers this process, which holds the crowd's 1100 ends too. That leaves fewer than
  // 300 for everything else; a server keeping all its ends would push the total past 2200.
  EXPECT_LT(descriptors, 1100u + 300u) << "the server's ends of the crowd are few";
  auto assistant = connect(token + "\n");
  assistant->send(R"({"id":1,"method":"ping"})"
                  "\n");
  EXPECT_EQ(assistant->line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_GE(logged("MCP: connection ended: too many connections wait for their secret"), 1u);
}

// A test here must call start_server itself before connecting, as `port` is 0 and `gate` null
// until then.
class LinkServerLimitsTest : public LinkServerTest {
 protected:
  void SetUp() override {}  // each test starts the server with its own limits
};

TEST_F(LinkServerLimitsTest, AConnectionSilentPastTheDeadlineIsClosed) {
  start_server([](McpServerOptions& options) { options.token_deadline = std::chrono::milliseconds(200); });
  auto silent = connect("");
  EXPECT_EQ(silent->line(), "<end>");
  await("1 times the log line 'MCP: connection ended: no secret in time'",
        [&] { return logged("MCP: connection ended: no secret in time") == 1; });
  // Linked in time, a connection stays past the deadline: here, past a later silent one's.
  auto linked = connect(token + "\n");
  // The count shows that the token was accepted before the late connection starts its own 200 ms.
  // When that one is closed, the older link has outlived the same span.
  await("1 connection counts", [&] { return counts().size() == 1; });
  auto late = connect("");
  EXPECT_EQ(late->line(), "<end>");
  linked->send(R"({"id":1,"method":"ping"})"
               "\n");
  EXPECT_EQ(linked->line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  await("2 times the log line 'MCP: connection ended: no secret in time'",
        [&] { return logged("MCP: connection ended: no secret in time") == 2; });
}

// A crowd smaller than the waiting cap is held as it is until its deadline: none of it is closed
// to make room (its owner would only open it again at once), and an assistant links beside it.
TEST_F(LinkServerLimitsTest, ACrowdBelowTheWaitingCapIsHeldNotClosed) {
  // Both ends of the crowd are in this process.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit to at most the hard one and never lowers it: soft 1024 with a large hard
  // limit gives 4096, while a hard limit of 2048 gives 2048 and fails the check below.
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, 2500u) << "needs room for 1100 connections on both ends";
  start_server([](McpServerOptions& options) {
    // Ten minutes outlast the 120 s of await, so no connection should reach its deadline during
    // the test. The cap of 1200 has room for the crowd of 1100 and the assistant before it sends
    // its token.
    options.token_deadline = std::chrono::minutes(10);
    options.max_waiting = 1200;
  });
  test_support::ConnectionCrowd crowd(port, 1100, "");
  ASSERT_TRUE(crowd.await_opened(1100));
  auto assistant = connect(token + "\n");
  assistant->send(R"({"id":1,"method":"ping"})"
                  "\n");
  EXPECT_EQ(assistant->line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(crowd.closed_by_server(), 0u);
  EXPECT_EQ(crowd.opened(), 1100u);
  EXPECT_EQ(logged("MCP: connection ended: too many connections wait for their secret"), 0u);
}

TEST_F(LinkServerLimitsTest, WaitingAndAuthenticatedConnectionsEachHaveTheirCap) {
  start_server([](McpServerOptions& options) {
    options.token_deadline = std::chrono::minutes(10);
    options.max_waiting = 3;
    options.max_authenticated = 2;
  });
  // A fourth waiting connection closes the oldest of three; the newest may still link.
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(connect(""));
  EXPECT_EQ(waiting.front()->line(), "<end>");
  await("1 times the log line 'MCP: connection ended: too many connections wait for their secret'",
        [&] { return logged("MCP: connection ended: too many connections wait for their secret") == 1; });
  waiting.back()->send(token +
                       "\n"
                       R"({"id":1,"method":"ping"})"
                       "\n");
  EXPECT_EQ(waiting.back()->line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");

  // Two authenticated at most: a third with the right token is refused and never counted.
  auto second = connect(token +
                        "\n"
                        R"({"id":2,"method":"ping"})"
                        "\n");
  EXPECT_EQ(McpJson::parse(second->line())["id"], 2);
  // Two of the first four connections are still waiting, so this one makes three and stays within
  // max_waiting; the refusal comes from the cap on authenticated links.
  auto third = connect(token + "\n");
  EXPECT_EQ(third->line(), "<end>");
  await("1 times the log line 'MCP: connection ended: too many assistant connections'",
        [&] { return logged("MCP: connection ended: too many assistant connections") == 1; });
  EXPECT_EQ(counts(), (std::vector<std::uint64_t>{1, 2}));
  // One leaves: there is room again.
  second->socket.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(second->line(), "<end>");
  // The third count is the drop back to 1. Connecting before it could still meet the cap of 2 and
  // be refused.
  await("3 connection counts", [&] { return counts().size() == 3; });
  auto fourth = connect(token +
                        "\n"
                        R"({"id":4,"method":"ping"})"
                        "\n");
  EXPECT_EQ(McpJson::parse(fourth->line())["id"], 4);
}

}  // namespace
}  // namespace velmara::mcp

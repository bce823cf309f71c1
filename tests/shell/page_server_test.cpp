// The page server end to end over real loopback sockets: the launch, admission, invoke, log,
// assets, events between pages, and the limits that hold under abuse (refusal before the body,
// body limits, nesting, idle connections past the cap, time-outs, failing accepts).
#include "shell/page_server.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <sstream>

#include "logging/log.h"
#include "shell/security.h"
#include "support/connection_crowd.h"
#include "support/running_page_server.h"

// See ubsan_vptr.supp: this suite runs out of descriptors on purpose.
extern "C" const char* __ubsan_default_options() {
  // The sanitizer's runtime finds this function by its unmangled name and reads its default
  // options from it. The macro has to be a string literal, since it is joined to the prefix at
  // compile time.
  return "suppressions=" VELMARA_UBSAN_SUPPRESSIONS;
}

namespace velmara::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The body needs its "</head>": the fixture's render_page inserts before it, and
// std::string::insert throws if the position was not found.
const Asset index_asset{"/index.html", "text/html; charset=utf-8",
                        "<html><head></head><body>page</body></html>"};
const Asset script_asset{"/assets/app.js", "text/javascript", "console.log(1)"};

// Gives balanced arrays inside each other: nested(2) is "[[]]". The text is twice as long as it is
// deep, so nested(100'000) is 200,000 bytes; nested(0) is empty and thus not valid JSON.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Starts a real server on a loopback port with small handlers, and talks to it as a page would.
// start_server() installs the handlers, then performs the launch and keeps its cookie and page
// key, which later requests send by default. The handlers run on the server's threads and leave
// their traces in `invoked` and `logged`, where a test can see whether a request got past the
// checks. Derived fixtures override SetUp() to start the server with other limits.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start_server({}); }
  void TearDown() override { running.stop(); }  // before the members its handlers use

  void start_server(PageServerLimits limits) {
    PageServerHandlers handlers;
    // Returning false tells the server that the command does not exist, which it answers with 404.
    // The branches that return true have already given their reply.
    handlers.invoke = [this](std::string name, std::optional<Json> payload, InvokeReply reply) {
      if (name == "echo") {
        // Counts echo calls alone, so a test can tell a request refused before dispatch from one
        // that reached the command. A body that was not passed on as JSON has no payload and is
        // answered with "bytes".
        invoked++;
        reply(payload ? *payload : Json("bytes"));
        return true;
      }
      if (name == "written") {
        reply(core::Reply::written(R"([ {"b":1,"a":"\u00fc"}, 2.50 ])"));
        return true;
      }
      if (name == "refuse") {
        reply(fail("Aborted"));
        return true;
      }
      return false;
    };
    handlers.log = [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(log_mutex);
      logged.push_back(std::string(level) + " " + std::string(message));
    };
    handlers.render_page = [](std::string_view html) {
      std::string out(html);
      out.insert(out.find("</head>"), "<script>window.x=1</script>");
      return out;
    };
    // The returned pointers refer to the constants above, which outlive the server. A null pointer
    // means there is no such asset.
    handlers.assets = [](std::string_view path) -> const Asset* {
      if (path == index_asset.path) return &index_asset;
      if (path == script_asset.path) return &script_asset;
      return nullptr;
    };
    auto started = running.start(std::move(handlers), limits);
    ASSERT_TRUE(started) << started.error().message;
    server = &running.server();
    port = running.port();
    token = running.token();
    // The launch, as the page's first request: the cookie and the page key come from its answer.
    auto answer = running.launch();
    ASSERT_TRUE(answer) << answer.error().message;
    launch = std::move(*answer);
    const std::string& cookie = running.session().cookie;
    // The cookie has the form name=value and the tests need the bare value: "velmara-8080=abc"
    // gives "abc".
    session = cookie.substr(cookie.find('=') + 1);
    page_key = running.session().page_key;
  }

  std::string host() const { return running.host(); }
  std::string cookie() const { return running.session().cookie; }
  tcp::socket connect(asio::io_context& client) const { return running.connect(client); }

  // Sends the page's cookie and key unless `with_cookie` is false; a header given empty is removed.
  http::response<http::string_body> request(http::verb verb, std::string target, std::string body = "",
                                            std::map<std::string, std::string> headers = {},
                                            bool with_cookie = true) {
    return running.request(verb, target, body, headers, with_cookie);
  }
  websocket::stream<tcp::socket> open_page(asio::io_context& client, const std::string& target = "/ws") {
    return running.open_page(client, target);
  }

  // When the condition is not met the test fails, but ASSERT_TRUE returns from this helper alone;
  // the calling test goes on with its next line.
  template <class Check>
  void await(Check check, const char* what) {
    ASSERT_TRUE(running.await(check)) << what;
  }
  void wait_for_pages(std::size_t count) {
    ASSERT_TRUE(running.await_pages(count)) << "page count " << count;
  }

  // Declared first and so destroyed last, after the counter, the mutex and the log its handlers
  // use. That is why TearDown() has to stop it while they still exist.
  test_support::RunningPageServer running;
  PageServer* server = nullptr;
  std::uint16_t port = 0;
  std::string token;
  http::response<http::string_body> launch;
  std::string session;
  std::string page_key;
  // Atomic because the server's threads increment it while the test's thread reads it.
  std::atomic<int> invoked{0};
  std::mutex log_mutex;
  std::vector<std::string> logged;
};

TEST_F(PageServerTest, TheLaunchTokenIsTradedOnceForACookieAndAPageKey) {
  EXPECT_EQ(server->launch_url(), fmt::format("http://127.0.0.1:{}/?t={}", port, token));
  EXPECT_EQ(launch.result(), http::status::ok);
  EXPECT_EQ(std::string(launch[http::field::set_cookie]), session_cookie(port, session));
  EXPECT_EQ(launch.body(), launch_document(page_key));
  // Three different secrets: the cookie is not the token, and neither is the page key.
  EXPECT_EQ(session.size(), 64u);
  EXPECT_NE(session, token);
  EXPECT_EQ(page_key.size(), 64u);
  EXPECT_NE(page_key, session);
  EXPECT_NE(page_key, token);

  // A token already used and one never issued get the same answer. The cookie is left out of these
  // requests, since it would admit them by itself.
  for (const std::string& again : {token, std::string("abc")}) {
    auto refused = request(http::verb::get, "/?t=" + again, "", {}, false);
    EXPECT_EQ(refused.result(), http::status::forbidden) << again;
    EXPECT_TRUE(refused[http::field::set_cookie].empty()) << again;
  }
  // The launch token is no cookie either.
  auto as_cookie = request(http::verb::get, "/", "", {{"Cookie", cookie_name(port) + "=" + token}}, false);
  EXPECT_EQ(as_cookie.result(), http::status::forbidden);
}

TEST_F(PageServerTest, RefusedRequestsGet403AndChangeNothing) {
  // The cookie's name is right and its value has the proper 64 characters, so the refusal must
  // come from comparing the value.
  std::string wrong_cookie = cookie_name(port) + "=" + std::string(64, 'a');
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    bool with_cookie;
  };
  // Each case spoils one thing and leaves the others as the page would send them, so another check
  // cannot cause the refusal in its place.
  const std::vector<Case> cases = {
      {"no cookie", {}, false},
      {"wrong token", {{"Cookie", wrong_cookie}}, true},
      {"cookie of another port", {{"Cookie", fmt::format("velmara-{}={}", port + 1, session)}}, true},
      {"foreign origin", {{"Origin", "http://evil.example"}}, true},
      {"lookalike origin", {{"Origin", fmt::format("http://127.0.0.1.evil.example:{}", port)}}, true},
      {"foreign host", {{"Host", fmt::format("evil.example:{}", port)}}, true},
      {"rebinding host", {{"Host", fmt::format("localhost:{}@evil.example", port)}}, true},
      {"host on another port", {{"Host", fmt::format("127.0.0.1:{}", port + 1)}}, true},
  };
  // Tries each case on a command, a page and the log route, since a check missing from one route
  // would not show on the others.
  for (const auto& c : cases) {
    auto response = request(http::verb::post, "/invoke/echo", R"({"a":1})", c.headers, c.with_cookie);
    EXPECT_EQ(response.result(), http::status::forbidden) << c.what;
    auto page = request(http::verb::get, "/", "", c.headers, c.with_cookie);
    EXPECT_EQ(page.result(), http::status::forbidden) << c.what;
    auto log =
        request(http::verb::post, "/log", R"({"level":"info","message":"m"})", c.headers, c.with_cookie);
    EXPECT_EQ(log.result(), http::status::forbidden) << c.what;
  }
  EXPECT_EQ(invoked, 0);
  EXPECT_TRUE(logged.empty());
}

// Two Host headers make a malformed request in either order, even with every other check met.
TEST_F(PageServerTest, MoreThanOneHostIsABadRequest) {
  const std::string foreign = fmt::format("evil.example:{}", port);
  for (const auto& [first, second] :
       {std::pair{host(), foreign}, std::pair{foreign, host()}, std::pair{host(), host()}}) {
    asio::io_context client;
    tcp::socket socket = connect(client);
    // Written by hand because request() takes its headers in a map, which holds one value for a
    // name. The doubled braces come out of fmt as "{}", the two bytes that Content-Length
    // announces.
    asio::write(socket, asio::buffer(fmt::format("POST /invoke/echo HTTP/1.1\r\nHost: {}\r\nHost: {}\r\n"
                                                 "Cookie: {}\r\n{}: {}\r\nContent-Length: 2\r\n\r\n{{}}",
                                                 first, second, cookie(), kPageKeyHeader, page_key)));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code read_error;
    http::read(socket, buffer, response, read_error);
    ASSERT_FALSE(read_error) << first << " then " << second << ": " << read_error.message();
    EXPECT_EQ(response.result(), http::status::bad_request) << first << " then " << second;
  }
  EXPECT_EQ(invoked, 0);
}

TEST_F(PageServerTest, ScriptRequestsNeedThePageKeyBesideTheCookie) {
  // What a server on another local port could replay: the cookie, without the page's key.
  std::map<std::string, std::string> no_key = {{std::string(kPageKeyHeader), ""}};
  // As long as a real key, so its length alone does not give it away.
  std::map<std::string, std::string> wrong_key = {{std::string(kPageKeyHeader), std::string(64, 'b')}};
  for (const auto& headers : {no_key, wrong_key}) {
    EXPECT_EQ(request(http::verb::post, "/invoke/echo", "{}", headers).result(), http::status::forbidden);
    EXPECT_EQ(request(http::verb::post, "/log", R"({"level":"info","message":"m"})", headers).result(),
              http::status::forbidden);
  }
  // Navigations and assets carry no header of ours: the cookie is enough for them.
  EXPECT_EQ(request(http::verb::get, "/", "", no_key).result(), http::status::ok);
  EXPECT_EQ(request(http::verb::get, "/assets/app.js", "", no_key).result(), http::status::ok);
  EXPECT_EQ(invoked, 0);
  EXPECT_TRUE(logged.empty());
}

TEST_F(PageServerTest, WebSocketUpgradeIsCheckedToo) {
  // Sent as an ordinary request with the upgrade headers filled in, so that a refusal comes back
  // as a plain HTTP response whose status can be compared.
  std::map<std::string, std::string> upgrade = {{"Connection", "Upgrade"},
                                                {"Upgrade", "websocket"},
                                                {"Sec-WebSocket-Version", "13"},
                                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto offering = [&](std::string protocols) {
    auto headers = upgrade;
    headers["Sec-WebSocket-Protocol"] = std::move(protocols);
    return headers;
  };
  // A script in a browser cannot set its own headers on a WebSocket, but it can offer
  // subprotocols, so the page key travels as one of them beside the plain "velmara".
  std::string good = fmt::format("velmara, velmara-key.{}", page_key);
  auto foreign = offering(good);
  foreign["Origin"] = "http://evil.example";
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    bool with_cookie;
  };
  // In "key only in the header" request() still sends the valid key header, yet the upgrade is
  // refused: for a socket the key counts only in the protocol list. "two keys" contains the right
  // key and is refused all the same.
  const std::vector<Case> cases = {
      {"foreign origin", foreign, true},
      {"no cookie", offering(good), false},
      {"key only in the header", upgrade, true},
      {"key without the page protocol", offering("velmara-key." + page_key), true},
      {"wrong key", offering("velmara, velmara-key." + std::string(64, 'b')), true},
      {"two keys", offering(good + ", velmara-key." + std::string(64, 'b')), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(request(http::verb::get, "/ws", "", c.headers, c.with_cookie).result(), http::status::forbidden)
        << c.what;
  EXPECT_EQ(server->page_count(), 0u);

  asio::io_context client;
  // The counterpart of the refusals: a page that offers everything correctly is admitted by the
  // same server.
  auto page = open_page(client);
  wait_for_pages(1);
}

TEST_F(PageServerTest, InvokeRepliesWithJsonOrTheErrorText) {
  auto ok = request(http::verb::post, "/invoke/echo", R"({"paths":["/a b/ü.wav"]})",
                    {{"Origin", "http://" + host()}, {"Content-Type", "application/json"}});
  EXPECT_EQ(ok.result(), http::status::ok);
  EXPECT_EQ(Json::parse(ok.body()), (Json{{"paths", {"/a b/ü.wav"}}}));

  // An empty body reaches the command as an empty object, not as a missing payload, which echo
  // would answer with "bytes".
  auto empty = request(http::verb::post, "/invoke/echo", "");
  EXPECT_EQ(Json::parse(empty.body()), Json::object());

  // The content type makes the difference here: the bytes are not parsed as JSON, and the command
  // is called without a payload.
  auto bytes =
      request(http::verb::post, "/invoke/echo", "\x01\x02", {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(Json::parse(bytes.body()), "bytes");

  auto missing = request(http::verb::post, "/invoke/nope", "{}");
  EXPECT_EQ(missing.result(), http::status::not_found);
  EXPECT_EQ(Json::parse(missing.body()), "Command nope not found");

  // A command that ran and failed gives 400 with its error text as a JSON string, whereas an
  // unknown name gives 404.
  auto refused = request(http::verb::post, "/invoke/refuse", "{}");
  EXPECT_EQ(refused.result(), http::status::bad_request);
  EXPECT_EQ(Json::parse(refused.body()), "Aborted");

  auto garbage = request(http::verb::post, "/invoke/echo", "{not json");
  EXPECT_EQ(garbage.result(), http::status::bad_request);

  // Text a command wrote goes out as written, not re-encoded.
  auto written = request(http::verb::post, "/invoke/written", "{}");
  EXPECT_EQ(written.result(), http::status::ok);
  EXPECT_EQ(written[http::field::content_type], "application/json");
  EXPECT_EQ(written.body(), R"([ {"b":1,"a":"\u00fc"}, 2.50 ])");
}

TEST_F(PageServerTest, PageLogLinesReachTheHandler) {
  auto ok = request(http::verb::post, "/log", R"({"level":"warn","message":"[/preferences] careful"})");
  EXPECT_EQ(ok.result(), http::status::no_content);
  // The level is a number and the message is missing. The comparison below expects a single line,
  // so this request must not have reached the handler.
  auto bad = request(http::verb::post, "/log", R"({"level":3})");
  EXPECT_EQ(bad.result(), http::status::bad_request);
  std::lock_guard lock(log_mutex);
  EXPECT_EQ(logged, (std::vector<std::string>{"warn [/preferences] careful"}));
}

TEST_F(PageServerTest, RoutesGetTheRenderedDocumentAndAssetsTheirBytes) {
  // "/preferences" is not in the asset table and still gets the page, since the page's own routes
  // are answered with the index document.
  for (const char* route : {"/", "/preferences", "/index.html"}) {
    auto page = request(http::verb::get, route);
    EXPECT_EQ(page.result(), http::status::ok) << route;
    // The script stands directly before "</head>", which shows that the document went through
    // render_page and was not sent as stored.
    EXPECT_NE(page.body().find("<script>window.x=1</script></head>"), std::string::npos) << route;
  }
  auto script = request(http::verb::get, "/assets/app.js");
  EXPECT_EQ(script.body(), "console.log(1)");
  EXPECT_EQ(script[http::field::content_type], "text/javascript");
  // Below /assets/ an unknown name is a 404; falling back to the index document as the routes do
  // would hand HTML to a script tag.
  EXPECT_EQ(request(http::verb::get, "/assets/missing.js").result(), http::status::not_found);
  // Assets come from the table only; no request path ever reaches the file system.
  EXPECT_EQ(request(http::verb::get, "/../../etc/passwd").body().find("root:"), std::string::npos);
  EXPECT_EQ(request(http::verb::get, "/assets/../../../etc/hostname.txt").result(), http::status::not_found);
}

TEST_F(PageServerTest, EventsReachEveryPageAndAPageEmitReachesTheSenderToo) {
  asio::io_context client;
  auto first = open_page(client);
  auto second = open_page(client);
  // Opening a socket on the client does not mean that the server has registered the page yet; an
  // event emitted before that would miss it.
  wait_for_pages(2);

  server->emit("search-status", Json{{"stage", "Gathering records"}, {"progress", 5}, {"message", ""}});
  for (auto* ws : {&first, &second}) {
    beast::flat_buffer buffer;
    ws->read(buffer);
    EXPECT_EQ(Json::parse(beast::buffers_to_string(buffer.data())),
              (Json{{"event", "search-status"},
                    {"payload", {{"stage", "Gathering records"}, {"progress", 5}, {"message", ""}}}}));
  }

  first.write(asio::buffer(std::string(R"({"event":"preference-change","payload":{"timestamp":1}})")));
  // This frame is dropped without ending the connection: the sender still closes it normally
  // further down.
  first.write(asio::buffer(std::string("not json")));
  for (auto* ws : {&first, &second}) {
    beast::flat_buffer buffer;
    ws->read(buffer);
    EXPECT_EQ(Json::parse(beast::buffers_to_string(buffer.data())),
              (Json{{"event", "preference-change"}, {"payload", {{"timestamp", 1}}}}));
  }
  first.close(websocket::close_code::normal);
  wait_for_pages(1);
}

// Events sent faster than the socket takes them are gathered into larger socket writes: every
// frame still arrives whole, as its own message, in the order sent, and a payload written as text
// arrives as the same bytes as the value it spells.
TEST_F(PageServerTest, ABurstOfEventsArrivesWholeAndInOrderWrittenOrNot) {
  asio::io_context client;
  auto page = open_page(client);
  wait_for_pages(1);

  // Nothing is read until all the events have been emitted, so the server has to queue whatever
  // the socket does not take.
  constexpr int kEvents = 20000;
  std::vector<std::string> expected;
  for (int i = 0; i < kEvents; ++i) {
    const Json payload{
        {"stage", "Processing Records"}, {"progress", i % 101}, {"message", fmt::format("row {}", i)}};
    // Even rows go out as values and odd rows as text already dumped, so the two paths alternate
    // and a reordering between them would show.
    if (i % 2 == 0)
      server->emit("search-status", payload);
    else
      server->emit_written("search-sub-status", payload.dump());
    expected.push_back(
        Json{{"event", i % 2 == 0 ? "search-status" : "search-sub-status"}, {"payload", payload}}.dump());
  }
  // Texts the JSON library escapes, and frames past each of the WebSocket's length forms.
  const Json escaped{{"message", "quote \" back \\ tab \t \u00fc \x01"}};
  // WebSocket lengths up to 125 fit in the frame's first length field, up to 65,535 take 16 more
  // bits, and larger ones 64. The 200-character text needs the second form and the
  // 70,000-character one the third.
  for (const Json& payload : {escaped, Json(std::string(200, 'm')), Json(std::string(70000, 'l'))}) {
    server->emit("sized", payload);
    server->emit_written("sized", payload.dump());
    for (int i = 0; i < 2; ++i) expected.push_back(Json{{"event", "sized"}, {"payload", payload}}.dump());
  }
  // Runs of written events in one call, names alternating (one quoted as the JSON library quotes
  // it); one run holds more than a socket write gathers, and runs follow single events.
  std::vector<std::string> texts;
  std::vector<core::WrittenEvent> run;
  for (int r = 0; r < 3; ++r) {
    const std::size_t count = r == 1 ? 30000 : 50;
    texts.clear();
    run.clear();
    // All the texts are in place before `run` refers to them: a growing vector moves its strings,
    // and a view taken earlier could be left dangling.
    for (std::size_t i = 0; i < count; ++i) texts.push_back(Json{{"row", i}, {"run", r}}.dump());
    for (std::size_t i = 0; i < count; ++i) {
      // The names change from one event to the next, so the frame's beginning cannot be reused for
      // a whole run. The third name contains quotes, which must be escaped inside the frame.
      const std::string_view name = i % 3 == 0   ? "search-status"
                                    : i % 3 == 1 ? "search-sub-status"
                                                 : "odd \"name\"";
      run.push_back({name, texts[i]});
      expected.push_back(Json{{"event", name}, {"payload", Json::parse(texts[i])}}.dump());
    }
    // The next round clears `texts`, so the test relies on the server not needing the strings once
    // this call has returned.
    server->emit_written_all(run);
    server->emit("single", r);
    expected.push_back(Json{{"event", "single"}, {"payload", r}}.dump());
  }

  // Reads 50,109 frames: 20,000 from the burst, 6 sized ones, 30,100 in the runs and 3 single
  // events.
  for (const std::string& frame : expected) {
    beast::flat_buffer buffer;
    page.read(buffer);
    // Stops at the first difference, since one lost or added frame would shift each comparison
    // after it.
    ASSERT_EQ(beast::buffers_to_string(buffer.data()), frame);
  }
  page.close(websocket::close_code::normal);
  wait_for_pages(0);
}

TEST_F(PageServerTest, AnEventToOneWindowReachesOnlyThePagesThatNamedIt) {
  // With no page connected the event is not kept for later: the caller gets an error that names
  // the window.
  EXPECT_EQ(server->emit_to("main", "mcp-request", Json{{"id", 1}}).error().message,
            "No main window is connected");
  asio::io_context client;
  auto main = open_page(client, "/ws?window=main");
  auto preferences = open_page(client, "/ws?window=preferences");
  // The name decodes to "ma in", with a space. This page must not be taken for the main window,
  // but it still gets events meant for everyone.
  auto unnamed = open_page(client, "/ws?window=ma%20in");
  wait_for_pages(3);

  ASSERT_TRUE(server->emit_to("main", "mcp-request", Json{{"id", 1}}));
  // Sent to all pages after the targeted event. Frames arrive in order, so a page whose first
  // event is the marker cannot have been sent the request before it.
  server->emit("marker", Json());
  auto next_event = [](websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()))["event"].get<std::string>();
  };
  EXPECT_EQ(next_event(main), "mcp-request");
  EXPECT_EQ(next_event(main), "marker");
  EXPECT_EQ(next_event(preferences), "marker");
  EXPECT_EQ(next_event(unnamed), "marker");

  main.close(websocket::close_code::normal);
  // The server learns of the close on its own threads; until then it could still count the main
  // window as connected.
  wait_for_pages(2);
  EXPECT_FALSE(server->emit_to("main", "mcp-request", Json{{"id", 2}}));
}

TEST_F(PageServerTest, AHugeBodyIsRefusedAfterItsHeaderWithoutBeingRead) {
  struct Case {
    const char* what;
    std::string target;
    std::size_t length;
    bool with_cookie;
    http::status expected;
  };
  // The same 400 MB gives 403 without the cookie and 413 with it, so admission is decided before
  // size. On the page route even 10 bytes are too many.
  const std::vector<Case> cases = {
      {"400 MB without the cookie", "/invoke/echo", 400'000'000, false, http::status::forbidden},
      {"400 MB to a command", "/invoke/echo", 400'000'000, true, http::status::payload_too_large},
      {"2 MB log line", "/log", 2'000'000, true, http::status::payload_too_large},
      {"a body on a page route", "/", 10, true, http::status::payload_too_large},
  };
  for (const auto& c : cases) {
    asio::io_context client;
    tcp::socket socket = connect(client);
    std::string head =
        fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n", c.target, host(), c.length);
    if (c.with_cookie) head += fmt::format("Cookie: {}\r\n{}: {}\r\n", cookie(), kPageKeyHeader, page_key);
    // Sends the header alone. The answer has to come while no byte of the announced body has been
    // sent.
    asio::write(socket, asio::buffer(head + "\r\n"));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code read_error;
    http::read(socket, buffer, response, read_error);
    ASSERT_FALSE(read_error) << c.what << ": " << read_error.message();
    SCOPED_TRACE(c.what);
    EXPECT_EQ(response.result(), c.expected);
    EXPECT_FALSE(response.keep_alive());
    // The server closed the connection: the body has nowhere to go.
    std::string chunk(1 << 20, 'x');
    beast::error_code error;
    // The first writes may succeed, because the system buffers them before it learns that the
    // other end is closed. The loop therefore goes on until a write fails, up to 400 chunks of 1
    // MiB, which is more than the 400 MB announced.
    for (int sent = 0; sent < 400 && !error; ++sent) asio::write(socket, asio::buffer(chunk), error);
    EXPECT_TRUE(error) << c.what;
  }
  EXPECT_EQ(server->counters().body_bytes, 0u);
  // Counts the request without the cookie alone; the three answered with 413 had passed admission
  // and are not part of this number.
  EXPECT_EQ(server->counters().refused_requests, 1u);
  EXPECT_EQ(invoked, 0);
}

TEST_F(PageServerTest, JsonNestedTooDeepIsRefusedInBodiesAndFrames) {
  // The answer is 400 and not 413: these 200,000 bytes are within the size limit, and it is the
  // depth that is refused.
  auto invoke = request(http::verb::post, "/invoke/echo", nested(100'000));
  EXPECT_EQ(invoke.result(), http::status::bad_request);
  EXPECT_EQ(Json::parse(invoke.body()), "invalid JSON body");
  // The nesting sits in the message field of an otherwise proper object, so the depth has to be
  // checked below the top level too.
  auto log = request(http::verb::post, "/log", R"({"level":"info","message":)" + nested(100'000) + "}");
  EXPECT_EQ(log.result(), http::status::bad_request);
  EXPECT_EQ(invoked, 0);

  asio::io_context client;
  auto page = open_page(client);
  wait_for_pages(1);
  page.write(asio::buffer(R"({"event":"deep","payload":)" + nested(100'000) + "}"));
  // A depth of 200 is still accepted. Since frames are handled in order, receiving this event
  // first also shows that the deep one was not relayed.
  page.write(asio::buffer(std::string(R"({"event":"after","payload":)" + nested(200) + "}")));
  beast::flat_buffer buffer;
  page.read(buffer);
  auto relayed = Json::parse(beast::buffers_to_string(buffer.data()));
  EXPECT_EQ(relayed["event"], "after");  // the deep frame was dropped, the page stayed connected
}

TEST_F(PageServerTest, ThousandsOfIdleConnectionsDoNotKeepTheCommandsOut) {
  // The client's sockets and the server's share this process's descriptors.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit as far as the hard limit allows, but to no more than 4096. A limit that
  // is already higher stays as it is.
  if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // 1100 connections take 2200 descriptors, as both ends live in this process; the rest is room
  // for everything else that is open.
  ASSERT_GE(files.rlim_cur, 2500u) << "needs room for 1100 connections on both ends";

  asio::io_context client;
  auto page = open_page(client);
  wait_for_pages(1);
  // Holds the sockets so that the client's end stays open: whatever is closed during the test was
  // closed by the server.
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 1100; ++i) idle.push_back(connect(client));
  auto answered = request(http::verb::post, "/invoke/echo", R"({"n":1})");
  EXPECT_EQ(answered.result(), http::status::ok);
  EXPECT_EQ(Json::parse(answered.body()), (Json{{"n", 1}}));

  // Default values, the same ones SetUp() started this server with, so the expectations follow if
  // the defaults change.
  const PageServerLimits limits;
  await([&] { return server->counters().open_connections <= limits.max_connections + limits.max_unadmitted; },
        "the closed ones leave the registry");
  PageServerCounters counts = server->counters();
  // At most max_unadmitted of the 1100 can stay, so at least the remainder must have been closed
  // to make room.
  EXPECT_GE(counts.unadmitted_closed, 1100u - limits.max_unadmitted);
  EXPECT_EQ(counts.refused_at_cap, 0u);
  // The page was never idle HTTP: it still hears events.
  server->emit("still-here", Json());
  beast::flat_buffer buffer;
  page.read(buffer);
  EXPECT_EQ(Json::parse(beast::buffers_to_string(buffer.data()))["event"], "still-here");
}

// Another local process holds 300 connections that each sent half a header, and opens again every
// one the server closes: the page's commands still answer, because connections that have not
// passed the checks wait in a group of their own whose oldest make room.
TEST_F(PageServerTest, HalfOpenConnectionsHeldByAnotherProcessNeverKeepThePageOut) {
  asio::io_context client;
  auto page = open_page(client);
  wait_for_pages(1);
  const PageServerLimits limits;
  // The header lacks its closing blank line, so the server can neither check nor answer these
  // requests and they stay unadmitted.
  test_support::ConnectionCrowd crowd(port, 300,
                                      fmt::format("POST /invoke/echo HTTP/1.1\r\nHost: {}\r\n", host()));
  // Counts openings, reopened connections included. Beyond the first 300, each one replaces a
  // connection the server closed, so at least twice the unadmitted cap has been turned over before
  // the page's requests begin.
  ASSERT_TRUE(crowd.await_opened(300 + 2 * limits.max_unadmitted))
      << "the crowd reopening closed connections";
  for (int i = 0; i < 20; ++i) {
    auto answered = request(http::verb::post, "/invoke/echo", fmt::format(R"({{"n":{}}})", i));
    ASSERT_EQ(answered.result(), http::status::ok) << i;
    EXPECT_EQ(Json::parse(answered.body()), (Json{{"n", i}})) << i;
  }
  PageServerCounters counts = server->counters();
  EXPECT_GE(counts.unadmitted_closed, 2 * limits.max_unadmitted);
  EXPECT_EQ(counts.refused_at_cap, 0u);
  // Exactly the page's twenty requests reached the command; the crowd's unfinished ones never did.
  EXPECT_EQ(invoked, 20);
  server->emit("still-here", Json());
  beast::flat_buffer buffer;
  page.read(buffer);
  EXPECT_EQ(Json::parse(beast::buffers_to_string(buffer.data()))["event"], "still-here");
}

class PageServerRoomyCapTest : public PageServerTest {
 protected:
  void SetUp() override {
    PageServerLimits limits;
    // Above the crowd's 300, which leaves places for the page's new connections while they are
    // still unadmitted.
    limits.max_unadmitted = 400;
    // Ten minutes for both time-outs, so that no connection of the crowd is closed for its age
    // while the test runs.
    limits.idle_timeout = std::chrono::minutes(10);
    limits.header_timeout = std::chrono::minutes(10);
    start_server(limits);
  }
};

// A crowd smaller than the unadmitted cap is held as it is: none of it is closed to make room
// (its owner would only open it again at once), and the page's new connections are served beside it.
TEST_F(PageServerRoomyCapTest, ACrowdBelowTheCapIsHeldNotClosed) {
  // The launch's connection would be counted as well, and the wait for exactly 300 below could
  // then end with one of the crowd still missing.
  await([&] { return server->counters().open_connections == 0; }, "the launch's connection ended");
  test_support::ConnectionCrowd crowd(port, 300,
                                      fmt::format("POST /invoke/echo HTTP/1.1\r\nHost: {}\r\n", host()));
  ASSERT_TRUE(crowd.await_opened(300));
  await([&] { return server->counters().open_connections == 300; }, "the server holds the crowd");
  for (int i = 0; i < 20; ++i) {
    auto answered = request(http::verb::post, "/invoke/echo", fmt::format(R"({{"n":{}}})", i));
    ASSERT_EQ(answered.result(), http::status::ok) << i;
  }
  EXPECT_EQ(server->counters().unadmitted_closed, 0u);
  EXPECT_EQ(crowd.closed_by_server(), 0u);
  // The crowd reopens what it loses, so a total of exactly 300 means that it lost nothing.
  EXPECT_EQ(crowd.opened(), 300u);
}

class PageServerSmallCapTest : public PageServerTest {
 protected:
  void SetUp() override {
    PageServerLimits limits;
    // Three admitted connections fill the cap, which lets the test reach it with a handful of
    // sockets.
    limits.max_connections = 3;
    limits.max_unadmitted = 2;
    start_server(limits);
  }
  // A request on a connection the test keeps: its answer's status, 0 when the server closed it
  // without one.
  unsigned kept_request(tcp::socket& socket) {
    // HTTP/1.1 keeps the connection open unless told otherwise, so after the answer the socket
    // stays with the server as an idle, admitted connection. An asset needs the cookie but no page
    // key.
    std::string get =
        fmt::format("GET /assets/app.js HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n\r\n", host(), cookie());
    beast::error_code error;
    asio::write(socket, asio::buffer(get), error);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (!error) http::read(socket, buffer, response, error);
    return error ? 0 : response.result_int();
  }
};

// The admitted have their own cap: the page's idle kept-alive connection makes room for a new
// request; pages that are all busy leave a new one nothing, and it is closed.
TEST_F(PageServerSmallCapTest, AdmittedConnectionsMakeRoomFromTheIdleOnesOnly) {
  // The launch's connection could take one of the three places and change which connection has to
  // make room.
  await([&] { return server->counters().open_connections == 0; }, "the launch's connection ended");
  asio::io_context client;
  std::vector<tcp::socket> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(connect(client));
    ASSERT_EQ(kept_request(kept.back()), 200u) << i;
  }
  tcp::socket fourth = connect(client);
  EXPECT_EQ(kept_request(fourth), 200u);
  // One of the three made room (the one idle longest; which one that is depends on when each was
  // marked idle after its answer left).
  int answered = 0;
  // Adds one for each socket that still answers. The one that was closed gives 0, so two of the
  // three remain.
  for (auto& socket : kept) answered += kept_request(socket) == 200u;
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(server->counters().idle_closed, 1u);
  kept.clear();
  fourth.close();
  await([&] { return server->counters().open_connections == 0; }, "the kept connections ended");

  std::vector<websocket::stream<tcp::socket>> pages;
  // An open page is not idle even when nothing is sent on it, so these three fill the cap with
  // connections that cannot be closed to make room.
  for (int i = 0; i < 3; ++i) pages.push_back(open_page(client));
  wait_for_pages(3);
  tcp::socket refused = connect(client);
  // 0 means closed without an answer: a connection that finds no place does not even get an error
  // status.
  EXPECT_EQ(kept_request(refused), 0u);
  EXPECT_EQ(server->counters().refused_at_cap, 1u);
  EXPECT_EQ(server->page_count(), 3u);
}

class PageServerTimeoutTest : public PageServerTest {
 protected:
  void SetUp() override {
    PageServerLimits limits;
    // Short enough for the test to wait out; the three limits cover a connection between requests,
    // an unfinished header and an unfinished body.
    limits.idle_timeout = std::chrono::milliseconds(300);
    limits.header_timeout = std::chrono::milliseconds(300);
    limits.body_timeout = std::chrono::milliseconds(300);
    start_server(limits);
  }
};

TEST_F(PageServerTimeoutTest, SilentHalfSentAndKeptAliveConnectionsAreClosed) {
  asio::io_context client;
  struct Case {
    const char* what;
    std::string sent;
  };
  // The half body announces 100 bytes and sends the five of {"a":, so it passes the header checks
  // and then stalls. The last case sends a complete request and goes quiet after its answer.
  const std::vector<Case> cases = {
      {"silent", ""},
      {"half a header", "POST /invoke/echo HTTP/1.1\r\nHost: " + host() + "\r\n"},
      {"half a body", fmt::format("POST /invoke/echo HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n{}: {}\r\n"
                                  "Content-Length: 100\r\n\r\n{{\"a\":",
                                  host(), cookie(), kPageKeyHeader, page_key)},
      {"kept alive after a reply",
       fmt::format("GET /assets/app.js HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n\r\n", host(), cookie())},
  };
  for (const auto& c : cases) {
    tcp::socket socket = connect(client);
    if (!c.sent.empty()) asio::write(socket, asio::buffer(c.sent));
    // Reads whatever reply there is until the server closes the connection.
    std::string received;
    beast::error_code error;
    // With no size given this reads until an error ends it. The expected eof means an orderly
    // close by the server; a reset would be a different error.
    asio::read(socket, asio::dynamic_buffer(received), error);
    EXPECT_EQ(error, asio::error::eof) << c.what;
    // Compares two yes-or-no values: the kept-alive case must have received a 200 and the other
    // cases must not have.
    EXPECT_EQ(received.find("HTTP/1.1 200") == 0, std::string(c.what).starts_with("kept")) << c.what;
  }
  EXPECT_EQ(invoked, 0);
}

TEST_F(PageServerTest, FailingAcceptsBackOffLogOncePerBurstAndRecover) {
  // The sink writes to this stream by reference, so the stream has to live as long as the sink is
  // installed.
  auto lines = std::make_shared<std::ostringstream>();
  logging::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(*lines)});
  // The sanitizer's type check needs descriptors of its own the first time it meets a type; meet
  // the log's types now, while there are some.
  logging::logger("velmara_lib::shell").info("warm-up {}", std::string("line"));
  // The same check runs in Beast's operations while the launch's connection finishes on the
  // server's threads, after its answer has reached us: that must be over before the descriptors go.
  await([&] { return server->counters().open_connections == 0; }, "the launch's connection ended");

  // Connections the server cannot accept: no descriptor is left for it.
  asio::io_context client;
  // These sockets get their descriptors now, while there are some; connecting them later takes no
  // new one on the client's side.
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.emplace_back(client);
    waiting.back().open(tcp::v4());
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlimit saved = files;
  // dup() returns the lowest free number. If that is 23, then 0 to 22 are taken, and a limit of 23
  // allows only numbers below it, so none is left.
  const int lowest_free = ::dup(0);  // every descriptor below it is taken
  ::close(lowest_free);
  files.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  // The connects succeed although the server cannot accept: the system completes the handshake and
  // keeps the connections in the listening socket's queue.
  for (auto& socket : waiting) socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  await([&] { return server->counters().failed_accepts >= 3; }, "failed accepts");
  // Lowering the soft limit left the hard one alone, so the process may raise it again. The
  // server's next attempts to accept can then succeed.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  std::string get =
      fmt::format("GET /assets/app.js HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n\r\n", host(), cookie());
  // The same three sockets are used, which shows that connections queued during the shortage are
  // served afterwards and not lost.
  for (auto& socket : waiting) {
    asio::write(socket, asio::buffer(get));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.body(), "console.log(1)");
  }
  // Takes the sink out before the text is read, so that no later log line goes to the stream
  // meanwhile.
  logging::set_sinks({});
  std::string log = lines->str();
  std::size_t first = log.find("Page server cannot accept connections: ");
  EXPECT_NE(first, std::string::npos) << log;
  // Searching again from just behind the first match finds a second line if there is one. At least
  // three accepts failed, so a single line means the burst was logged once.
  EXPECT_EQ(log.find("Page server cannot accept connections", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("Page server accepts connections again after"), std::string::npos) << log;
}

}  // namespace
}  // namespace velmara::shell

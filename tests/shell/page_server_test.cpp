// The page server end to end over real loopback sockets: admission, invoke, log, assets, and
// events between pages.
#include "shell/page_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/security.h"

namespace velmara::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

const Asset index_asset{"/index.html", "text/html; charset=utf-8",
                        "<html><head></head><body>page</body></html>"};
const Asset script_asset{"/assets/app.js", "text/javascript", "console.log(1)"};

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PageServerHandlers handlers;
    handlers.invoke = [this](std::string name, std::optional<Json> payload, InvokeReply reply) {
      if (name == "echo") {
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
    handlers.assets = [](std::string_view path) -> const Asset* {
      if (path == index_asset.path) return &index_asset;
      if (path == script_asset.path) return &script_asset;
      return nullptr;
    };
    auto started = PageServer::start(io, PageServerOptions{0, token}, std::move(handlers));
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(*started);
    port = server->port();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    server.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", port); }
  std::string cookie() const { return cookie_name(port) + "=" + token; }

  http::response<http::string_body> request(http::verb verb, std::string target, std::string body = "",
                                            std::map<std::string, std::string> headers = {},
                                            bool with_cookie = true) {
    asio::io_context client;
    tcp::socket socket(client);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host());
    if (with_cookie) req.set(http::field::cookie, cookie());
    for (auto& [name, value] : headers) {
      if (value.empty())
        req.erase(name);
      else
        req.set(name, value);
    }
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
  }

  websocket::stream<tcp::socket> open_page(asio::io_context& client, const std::string& target = "/ws") {
    websocket::stream<tcp::socket> ws(client);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      req.set(http::field::cookie, cookie());
      req.set(http::field::origin, "http://" + host());
    }));
    ws.handshake(host(), target);
    return ws;
  }

  void wait_for_pages(std::size_t count) {
    for (int i = 0; i < 200 && server->page_count() != count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server->page_count(), count);
  }

  asio::io_context io;
  std::vector<std::thread> threads;
  std::unique_ptr<PageServer> server;
  std::uint16_t port = 0;
  std::atomic<int> invoked{0};
  std::mutex log_mutex;
  std::vector<std::string> logged;
};

TEST_F(PageServerTest, LaunchUrlHandsOutTheCookieOnce) {
  EXPECT_EQ(server->launch_url(), fmt::format("http://127.0.0.1:{}/?t={}", port, token));
  auto launch = request(http::verb::get, std::string("/?t=") + token, "", {}, false);
  EXPECT_EQ(launch.result(), http::status::found);
  EXPECT_EQ(launch[http::field::location], "/");
  EXPECT_EQ(std::string(launch[http::field::set_cookie]), session_cookie(port, token));

  auto wrong = request(http::verb::get, "/?t=abc", "", {}, false);
  EXPECT_EQ(wrong.result(), http::status::forbidden);
  EXPECT_TRUE(wrong[http::field::set_cookie].empty());
}

TEST_F(PageServerTest, RefusedRequestsGet403AndChangeNothing) {
  std::string wrong_cookie = cookie_name(port) + "=" + std::string(64, 'a');
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    bool with_cookie;
  };
  const std::vector<Case> cases = {
      {"no cookie", {}, false},
      {"wrong token", {{"Cookie", wrong_cookie}}, true},
      {"cookie of another port", {{"Cookie", fmt::format("velmara-{}={}", port + 1, token)}}, true},
      {"foreign origin", {{"Origin", "http://evil.example"}}, true},
      {"lookalike origin", {{"Origin", fmt::format("http://127.0.0.1.evil.example:{}", port)}}, true},
      {"foreign host", {{"Host", fmt::format("evil.example:{}", port)}}, true},
      {"rebinding host", {{"Host", fmt::format("localhost:{}@evil.example", port)}}, true},
      {"host on another port", {{"Host", fmt::format("127.0.0.1:{}", port + 1)}}, true},
  };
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

TEST_F(PageServerTest, WebSocketUpgradeIsCheckedToo) {
  std::map<std::string, std::string> upgrade = {{"Connection", "Upgrade"},
                                                {"Upgrade", "websocket"},
                                                {"Sec-WebSocket-Version", "13"},
                                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto foreign = upgrade;
  foreign["Origin"] = "http://evil.example";
  EXPECT_EQ(request(http::verb::get, "/ws", "", foreign).result(), http::status::forbidden);
  EXPECT_EQ(request(http::verb::get, "/ws", "", upgrade, false).result(), http::status::forbidden);
  EXPECT_EQ(server->page_count(), 0u);
}

TEST_F(PageServerTest, InvokeRepliesWithJsonOrTheErrorText) {
  auto ok = request(http::verb::post, "/invoke/echo", R"({"paths":["/a b/ü.wav"]})",
                    {{"Origin", "http://" + host()}, {"Content-Type", "application/json"}});
  EXPECT_EQ(ok.result(), http::status::ok);
  EXPECT_EQ(Json::parse(ok.body()), (Json{{"paths", {"/a b/ü.wav"}}}));

  auto empty = request(http::verb::post, "/invoke/echo", "");
  EXPECT_EQ(Json::parse(empty.body()), Json::object());

  auto bytes =
      request(http::verb::post, "/invoke/echo", "\x01\x02", {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(Json::parse(bytes.body()), "bytes");

  auto missing = request(http::verb::post, "/invoke/nope", "{}");
  EXPECT_EQ(missing.result(), http::status::not_found);
  EXPECT_EQ(Json::parse(missing.body()), "Command nope not found");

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
  auto bad = request(http::verb::post, "/log", R"({"level":3})");
  EXPECT_EQ(bad.result(), http::status::bad_request);
  std::lock_guard lock(log_mutex);
  EXPECT_EQ(logged, (std::vector<std::string>{"warn [/preferences] careful"}));
}

TEST_F(PageServerTest, RoutesGetTheRenderedDocumentAndAssetsTheirBytes) {
  for (const char* route : {"/", "/preferences", "/index.html"}) {
    auto page = request(http::verb::get, route);
    EXPECT_EQ(page.result(), http::status::ok) << route;
    EXPECT_NE(page.body().find("<script>window.x=1</script></head>"), std::string::npos) << route;
  }
  auto script = request(http::verb::get, "/assets/app.js");
  EXPECT_EQ(script.body(), "console.log(1)");
  EXPECT_EQ(script[http::field::content_type], "text/javascript");
  EXPECT_EQ(request(http::verb::get, "/assets/missing.js").result(), http::status::not_found);
  // Assets come from the table only; no request path ever reaches the file system.
  EXPECT_EQ(request(http::verb::get, "/../../etc/passwd").body().find("root:"), std::string::npos);
  EXPECT_EQ(request(http::verb::get, "/assets/../../../etc/hostname.txt").result(), http::status::not_found);
}

TEST_F(PageServerTest, EventsReachEveryPageAndAPageEmitReachesTheSenderToo) {
  asio::io_context client;
  auto first = open_page(client);
  auto second = open_page(client);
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

TEST_F(PageServerTest, AnEventToOneWindowReachesOnlyThePagesThatNamedIt) {
  EXPECT_EQ(server->emit_to("main", "mcp-request", Json{{"id", 1}}).error().message,
            "No main window is connected");
  asio::io_context client;
  auto main = open_page(client, "/ws?window=main");
  auto preferences = open_page(client, "/ws?window=preferences");
  auto unnamed = open_page(client, "/ws?window=ma%20in");
  wait_for_pages(3);

  ASSERT_TRUE(server->emit_to("main", "mcp-request", Json{{"id", 1}}));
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
  wait_for_pages(2);
  EXPECT_FALSE(server->emit_to("main", "mcp-request", Json{{"id", 2}}));
}

}  // namespace
}  // namespace velmara::shell

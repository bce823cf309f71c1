// Blocking Beast clients against a server that runs on its own threads; the awaits sleep on a
// condition the server's change handler signals.
#include "support/running_page_server.h"

#include <fmt/format.h>

#include "shell/security.h"

namespace velmara::test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

RunningPageServer::~RunningPageServer() {
  stop();
}

// Fills token_, server_ and port_ before the threads begin to run runtime_, so work on those
// threads finds them set.
Result<void> RunningPageServer::start(shell::PageServerHandlers handlers, shell::PageServerLimits limits,
                                      int runtime_threads) {
  auto token = shell::new_launch_token();
  if (!token) return tl::unexpected(token.error());
  token_ = std::move(*token);
  // Replaces whatever `changed` handler the caller passed; await() depends on this one to wake up.
  handlers.changed = [this] { notify(); };
  auto started =
      shell::PageServer::start(runtime_, shell::PageServerOptions{0, token_, limits}, std::move(handlers));
  if (!started) return tl::unexpected(started.error());
  server_ = std::move(*started);
  port_ = server_->port();
  for (int i = 0; i < runtime_threads; ++i) threads_.emplace_back([this] { runtime_.run(); });
  return {};
}

Result<RunningPageServer::Response> RunningPageServer::launch() {
  // Sent without session headers, since this answer is what supplies them. On a refusal session_
  // keeps its earlier value.
  Response answer = request(http::verb::get, "/?t=" + token_, "", {}, false);
  auto session = session_from_launch(std::string(answer[http::field::set_cookie]), answer.body());
  if (!session) return fail("the launch was refused: {}", answer.result_int());
  session_ = std::move(*session);
  return answer;
}

// Lets the server go first, then stops the runtime so that run() returns and the joins can end.
// Must not be called on a runtime thread, which would join itself. Clearing threads_ leaves the
// destructor nothing to join after an explicit stop.
void RunningPageServer::stop() {
  server_.reset();
  work_.reset();
  runtime_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

std::string RunningPageServer::host() const {
  return fmt::format("127.0.0.1:{}", port_);
}

// Throws when the connection fails. The socket is tied to `client`, which must outlive it.
tcp::socket RunningPageServer::connect(asio::io_context& client) const {
  tcp::socket socket(client);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  return socket;
}

RunningPageServer::Response RunningPageServer::request(http::verb verb, const std::string& target,
                                                       const std::string& body,
                                                       const std::map<std::string, std::string>& headers,
                                                       bool with_session) const {
  asio::io_context client;
  tcp::socket socket = connect(client);
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, host());
  if (with_session) {
    request.set(http::field::cookie, session_.cookie);
    request.set(std::string(shell::kPageKeyHeader), session_.page_key);
  }
  // Applied after the defaults, so a test can replace any of them, or drop one by giving it an
  // empty value.
  for (const auto& [name, value] : headers) {
    if (value.empty())
      request.erase(name);
    else
      request.set(name, value);
  }
  request.body() = body;
  // Derives the length header from the body, so it has to come after the body is set.
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  Response response;
  http::read(socket, buffer, response);
  return response;
}

std::pair<unsigned, std::string> RunningPageServer::invoke(const std::string& name,
                                                           const std::string& body) const {
  Response response = request(http::verb::post, "/invoke/" + name, body,
                              {{"Content-Type", "application/json"}, {"Origin", origin()}});
  return {response.result_int(), response.body()};
}

RunningPageServer::Page RunningPageServer::open_page(asio::io_context& client,
                                                     const std::string& target) const {
  Page page(client);
  page.next_layer() = connect(client);
  // The decorator runs inside handshake(), when the upgrade request is built, and so must be set
  // before it. A refused upgrade makes handshake() throw.
  page.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
    request.set(http::field::cookie, session_.cookie);
    request.set(http::field::origin, origin());
    request.set(http::field::sec_websocket_protocol, session_.websocket_protocols());
  }));
  page.handshake(host(), target);
  return page;
}

// Tests `check` at once and again on each wake-up, and returns its last result when the limit
// passes. `check` runs with changes_mutex_ held, so it must not call notify() or await().
bool RunningPageServer::await(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  std::unique_lock lock(changes_mutex_);
  return changes_.wait_for(lock, limit, check);
}

bool RunningPageServer::await_pages(std::size_t count) {
  // Waits for exactly `count`; a number that is passed through between two wake-ups is not seen.
  return await([&] { return server_->page_count() == count; });
}

void RunningPageServer::notify() {
  // Taken so that a change between a check and the wait is not missed.
  { std::lock_guard lock(changes_mutex_); }
  changes_.notify_all();
}

}  // namespace velmara::test_support

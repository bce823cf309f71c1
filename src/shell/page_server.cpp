// Beast lives here and nowhere else. Each connection is one coroutine on its own strand; a
// WebSocket session keeps a write queue on that strand so events from any thread go out in
// order without two writes in flight.
#include "shell/page_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "app/json_parse.h"
#include "shell/security.h"

namespace velmara::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t body_limit = 512ull * 1024 * 1024;

beast::string_view bsv(std::string_view text) {
  return beast::string_view(text.data(), text.size());
}
std::string_view sv(beast::string_view text) {
  return std::string_view(text.data(), text.size());
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

class WsSession;

}  // namespace

struct PageServer::State {
  asio::io_context& runtime;
  PageServerOptions options;
  PageServerHandlers handlers;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  mutable std::mutex sessions_mutex;
  std::set<std::shared_ptr<WsSession>> sessions;

  State(asio::io_context& io, PageServerOptions opts, PageServerHandlers hs)
      : runtime(io), options(std::move(opts)), handlers(std::move(hs)), acceptor(asio::make_strand(io)) {}

  void broadcast(std::string frame);
};

namespace {

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, std::string window) : ws_(std::move(socket)), window_(std::move(window)) {}

  websocket::stream<beast::tcp_stream>& stream() { return ws_; }
  const std::string& window() const { return window_; }

  void send(std::shared_ptr<const std::string> frame) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->queue_.push_back(std::move(frame));
      if (self->queue_.size() == 1) self->write_next();
    });
  }

 private:
  void write_next() {
    if (closed_) {
      queue_.clear();
      return;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      if (error) {
                        self->closed_ = true;
                        self->queue_.clear();
                        return;
                      }
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write_next();
                    });
  }

 public:
  void mark_closed() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closed_ = true; });
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  std::string window_;  // the label the page gave when it connected; empty when none
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool closed_ = false;
};

http::response<http::string_body> text_response(const http::request<http::string_body>& request,
                                                http::status status, std::string body,
                                                std::string_view content_type = "text/plain; charset=utf-8") {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, bsv(content_type));
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

http::response<http::string_body> json_response(const http::request<http::string_body>& request,
                                                http::status status, const Json& body) {
  return text_response(request, status, dump_json(body), "application/json");
}

http::response<http::string_body> reply_response(const http::request<http::string_body>& request,
                                                 core::Reply reply) {
  std::string body = reply.is_text() ? std::move(reply).take_text() : dump_json(reply.value());
  return text_response(request, http::status::ok, std::move(body), "application/json");
}

std::string_view target_path(std::string_view target) {
  std::size_t end = target.find_first_of("?#");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

// Host, Origin and cookie. The launch URL is the one request that may come without the cookie.
enum class Admission { Refused, Launch, Allowed };

Admission admit(const http::request<http::string_body>& request, const PageServer::State& state) {
  auto host = request.find(http::field::host);
  if (host == request.end() || !host_allowed(sv(host->value()), state.port)) return Admission::Refused;
  auto origin = request.find(http::field::origin);
  if (origin != request.end() && !origin_allowed(sv(origin->value()), state.port)) return Admission::Refused;
  std::string_view target = sv(request.target());
  if (request.method() == http::verb::get && target_path(target) == "/") {
    auto launch = query_value(target, "t");
    if (launch) return tokens_equal(*launch, state.options.token) ? Admission::Launch : Admission::Refused;
  }
  auto cookies = request.find(http::field::cookie);
  if (cookies == request.end()) return Admission::Refused;
  auto token = cookie_value(sv(cookies->value()), cookie_name(state.port));
  if (!token || !tokens_equal(*token, state.options.token)) return Admission::Refused;
  return Admission::Allowed;
}

// The window a page's socket belongs to: `?window=` of the upgrade, letters, digits, "-" and "_".
std::string window_label(std::string_view target) {
  auto label = query_value(target, "window");
  if (!label || label->empty() || label->size() > 64) return {};
  for (char c : *label)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return {};
  return std::string(*label);
}

struct InvokeOutcome {
  bool found = false;
  Result<core::Reply> result;
};

template <class Token>
auto async_invoke(PageServer::State& state, std::string name, std::optional<Json> payload, Token&& token) {
  return asio::async_initiate<Token, void(InvokeOutcome)>(
      [&state](auto completion, std::string name, std::optional<Json> payload) {
        using Completion = decltype(completion);
        auto executor = asio::get_associated_executor(completion);
        auto slot = std::make_shared<std::optional<Completion>>(std::move(completion));
        auto finish = [slot, executor](InvokeOutcome outcome) {
          asio::post(executor, [slot, outcome = std::move(outcome)]() mutable {
            if (*slot) {
              auto handler = std::move(**slot);
              slot->reset();
              handler(std::move(outcome));
            }
          });
        };
        bool found =
            state.handlers.invoke(std::move(name), std::move(payload), [finish](Result<core::Reply> result) {
              finish(InvokeOutcome{true, std::move(result)});
            });
        if (!found) finish(InvokeOutcome{false, core::Reply()});
      },
      token, std::move(name), std::move(payload));
}

bool is_json_content(const http::request<http::string_body>& request) {
  auto type = request.find(http::field::content_type);
  if (type == request.end()) return true;
  std::string_view value = sv(type->value());
  return value.find("octet-stream") == std::string_view::npos;
}

asio::awaitable<http::response<http::string_body>> handle_invoke(
    PageServer::State& state, const http::request<http::string_body>& request, std::string name) {
  std::optional<Json> payload;
  if (is_json_content(request)) {
    if (request.body().empty()) {
      payload = Json::object();
    } else {
      // Repeated keys stay visible, so the record readers can refuse them.
      auto parsed = app::parse_json_keeping_duplicates(request.body());
      if (!parsed) co_return json_response(request, http::status::bad_request, "invalid JSON body");
      payload = std::move(*parsed);
    }
  }
  InvokeOutcome outcome = co_await async_invoke(state, name, std::move(payload), asio::use_awaitable);
  if (!outcome.found) {
    // Lookup failed before any work; the same text the router would give.
    co_return json_response(request, http::status::not_found, fmt::format("Command {} not found", name));
  }
  if (!outcome.result)
    co_return json_response(request, http::status::bad_request, outcome.result.error().message);
  co_return reply_response(request, std::move(*outcome.result));
}

http::response<http::string_body> handle_log(PageServer::State& state,
                                             const http::request<http::string_body>& request) {
  Json line = Json::parse(request.body(), nullptr, false);
  if (!line.is_object() || !line.contains("level") || !line["level"].is_string() ||
      !line.contains("message") || !line["message"].is_string())
    return text_response(request, http::status::bad_request, "expected {level, message}");
  if (state.handlers.log)
    state.handlers.log(line["level"].get<std::string>(), line["message"].get<std::string>());
  return text_response(request, http::status::no_content, "");
}

http::response<http::string_body> serve_asset(PageServer::State& state,
                                              const http::request<http::string_body>& request,
                                              std::string_view path) {
  const Asset* asset = nullptr;
  if (state.handlers.assets && path != "/" && path != "/index.html") asset = state.handlers.assets(path);
  if (asset != nullptr) {
    auto response = text_response(request, http::status::ok, std::string(asset->bytes), asset->content_type);
    response.set(http::field::cache_control, "no-cache");
    return response;
  }
  // Page routes ("/", "/preferences") are rendered in the page: each gets the document.
  bool looks_like_file = path.substr(path.rfind('/') + 1).find('.') != std::string_view::npos;
  const Asset* index = state.handlers.assets ? state.handlers.assets("/index.html") : nullptr;
  if ((looks_like_file && path != "/index.html") || index == nullptr)
    return text_response(request, http::status::not_found, "not found");
  std::string html =
      state.handlers.render_page ? state.handlers.render_page(index->bytes) : std::string(index->bytes);
  return text_response(request, http::status::ok, std::move(html), "text/html; charset=utf-8");
}

asio::awaitable<void> run_websocket(std::shared_ptr<PageServer::State> state,
                                    std::shared_ptr<WsSession> session,
                                    http::request<http::string_body> request) {
  auto& ws = session->stream();
  ws.read_message_max(64 * 1024 * 1024);
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.keep_alive_pings = true;  // an idle page stays connected; a vanished one is dropped
  ws.set_option(timeouts);
  co_await ws.async_accept(request, asio::use_awaitable);
  {
    std::lock_guard lock(state->sessions_mutex);
    state->sessions.insert(session);
  }
  beast::flat_buffer buffer;
  beast::error_code error;
  for (;;) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    // A page's emit: relayed to every page, the sender included. Anything else is dropped.
    Json frame = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    buffer.consume(buffer.size());
    if (frame.is_object() && frame.contains("event") && frame["event"].is_string()) {
      Json relay = {{"event", frame["event"]},
                    {"payload", frame.contains("payload") ? frame["payload"] : Json()}};
      state->broadcast(dump_json(relay));
    }
  }
  session->mark_closed();
  std::lock_guard lock(state->sessions_mutex);
  state->sessions.erase(session);
}

asio::awaitable<void> run_connection(std::shared_ptr<PageServer::State> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    beast::error_code error;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    http::request<http::string_body> request = parser.release();
    std::string_view target = sv(request.target());
    std::string path(target_path(target));

    http::response<http::string_body> response;
    Admission admission = admit(request, *state);
    if (admission == Admission::Refused) {
      response = text_response(request, http::status::forbidden, "forbidden");
    } else if (admission == Admission::Launch) {
      response = text_response(request, http::status::found, "");
      response.set(http::field::set_cookie, session_cookie(state->port, state->options.token));
      response.set(http::field::location, "/");
    } else if (websocket::is_upgrade(request)) {
      if (path != "/ws") {
        response = text_response(request, http::status::not_found, "not found");
      } else {
        auto session = std::make_shared<WsSession>(stream.release_socket(), window_label(target));
        co_await run_websocket(state, std::move(session), std::move(request));
        co_return;
      }
    } else if (request.method() == http::verb::post && path.rfind("/invoke/", 0) == 0) {
      response = co_await handle_invoke(*state, request, path.substr(8));
    } else if (request.method() == http::verb::post && path == "/log") {
      response = handle_log(*state, request);
    } else if (request.method() == http::verb::get || request.method() == http::verb::head) {
      response = serve_asset(*state, request, path);
    } else {
      response = text_response(request, http::status::method_not_allowed, "method not allowed");
    }
    bool keep_alive = response.keep_alive();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
    if (error || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<PageServer::State> state) {
  for (;;) {
    beast::error_code error;
    tcp::socket socket = co_await state->acceptor.async_accept(
        asio::make_strand(state->runtime), asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (error == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, run_connection(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

void PageServer::State::broadcast(std::string frame) {
  auto shared = std::make_shared<const std::string>(std::move(frame));
  std::lock_guard lock(sessions_mutex);
  for (const auto& session : sessions) session->send(shared);
}

Result<std::unique_ptr<PageServer>> PageServer::start(asio::io_context& runtime, PageServerOptions options,
                                                      PageServerHandlers handlers) {
  auto state = std::make_shared<State>(runtime, std::move(options), std::move(handlers));
  beast::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), state->options.port);
  state->acceptor.open(endpoint.protocol(), error);
  if (!error) state->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) state->acceptor.bind(endpoint, error);
  if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail("Could not listen on 127.0.0.1:{}: {}", state->options.port, error.message());
  state->port = state->acceptor.local_endpoint().port();
  asio::co_spawn(state->acceptor.get_executor(), accept_loop(state), asio::detached);
  return std::unique_ptr<PageServer>(new PageServer(std::move(state)));
}

PageServer::PageServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

PageServer::~PageServer() {
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
}

std::uint16_t PageServer::port() const {
  return state_->port;
}

std::string PageServer::launch_url() const {
  return fmt::format("http://127.0.0.1:{}/?t={}", state_->port, state_->options.token);
}

void PageServer::emit(std::string_view event, const Json& payload) {
  state_->broadcast(dump_json(Json{{"event", event}, {"payload", payload}}));
}

Result<void> PageServer::emit_to(std::string_view window, std::string_view event, const Json& payload) {
  auto frame = std::make_shared<const std::string>(dump_json(Json{{"event", event}, {"payload", payload}}));
  std::size_t reached = 0;
  {
    std::lock_guard lock(state_->sessions_mutex);
    for (const auto& session : state_->sessions) {
      if (session->window() != window) continue;
      session->send(frame);
      ++reached;
    }
  }
  if (reached == 0) return fail("No {} window is connected", window);
  return {};
}

std::size_t PageServer::page_count() const {
  std::lock_guard lock(state_->sessions_mutex);
  return state_->sessions.size();
}

}  // namespace velmara::shell

// Beast lives in this module and nowhere else. Each connection is one coroutine on its own
// strand; a WebSocket session keeps a write queue on that strand so events from any thread go out
// in order without two writes in flight, over a stream that gathers the small frames written
// while a socket write is in flight into the next one (gathering_stream.h). Every connection is
// listed in the server's registry, in the group of the unadmitted (oldest first) or of the
// admitted, which keeps both caps and knows which admitted ones are idle; closing one is posted
// to its own strand.
#include "shell/page_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "app/json_parse.h"
#include "logging/log.h"
#include "shell/gathering_stream.h"
#include "shell/security.h"

namespace velmara::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The largest bodies the page sends, with room: an invoke carries at most a selection of row ids
// or paths from a 2-million-record library (about 20 MB); log lines and event frames are small.
constexpr std::size_t kInvokeBodyLimit = 64ull * 1024 * 1024;
constexpr std::size_t kLogBodyLimit = 1024 * 1024;
constexpr std::size_t kFrameLimit = 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 32 * 1024;

constexpr std::string_view kLogTarget = "velmara_lib::shell";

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

struct Connection;
using ConnectionList = std::list<std::shared_ptr<Connection>>;

// One accepted connection. The stream is used only on its own strand; the rest is the registry's,
// under its mutex. A dropped connection is in neither group: it is being closed to make room.
struct Connection {
  enum class Group { unadmitted, admitted, dropped };
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  Group group = Group::unadmitted;
  ConnectionList::iterator place;  // in its group's list, unless dropped
  bool idle = false;               // admitted and waiting for its next request
  bool partial = false;            // unadmitted, and its first bytes held no whole header
  std::chrono::steady_clock::time_point idle_since;
};

}  // namespace

struct PageServer::State {
  asio::io_context& runtime;
  PageServerOptions options;
  PageServerHandlers handlers;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::string session_value;  // the cookie's value
  std::string page_key;
  std::atomic<bool> launch_used{false};
  mutable std::mutex sessions_mutex;
  std::set<std::shared_ptr<WsSession>> sessions;

  mutable std::mutex registry_mutex;
  ConnectionList unadmitted;  // oldest first
  ConnectionList admitted;
  PageServerCounters counts;

  State(asio::io_context& io, PageServerOptions opts, PageServerHandlers hs)
      : runtime(io), options(std::move(opts)), handlers(std::move(hs)), acceptor(asio::make_strand(io)) {}

  // Sends whole frames to every page.
  void broadcast(std::string_view frames);

  // Lists a new connection as unadmitted, closing the oldest unadmitted one when that group is full.
  void enlist(const std::shared_ptr<Connection>& connection);
  // Moves a connection whose request passed the checks into the admitted group, once; false when
  // it is to end: it was dropped meanwhile, or the admitted cap is full of busy connections.
  bool admit(const std::shared_ptr<Connection>& connection);
  void remove(const std::shared_ptr<Connection>& connection);
  void mark_idle(Connection& connection);
  // The first bytes of a request arrived: no longer idle; an unadmitted connection whose bytes so
  // far hold no whole header is the first to make room. One that has not been read yet, or holds
  // a whole header about to pass the checks, goes only when no partial one is left: so a crowd of
  // half-sent headers never closes the page's own new connection before it is read.
  void heard(Connection& connection, bool whole_header);
  // Out of descriptors: closes the oldest unadmitted connection, else the admitted one idle longest.
  void close_to_free_a_descriptor();
  void count(std::size_t PageServerCounters::*counter, std::size_t amount = 1) {
    {
      std::lock_guard lock(registry_mutex);
      counts.*counter += amount;
    }
    changed();
  }
  // Tells the watcher of the page count and the counters; never under a lock of the server.
  void changed() const {
    if (handlers.changed) handlers.changed();
  }

 private:
  bool close_oldest_idle_locked();
  void drop_unadmitted_locked();
  void drop_locked(std::shared_ptr<Connection> connection);  // a copy: it may be the list's own
};

namespace {

// Appends the head of a final text frame from the server: no mask, the shortest length form.
void append_frame_head(std::string& out, std::size_t size) {
  char head[10] = {'\x81'};
  std::size_t length = 2;
  if (size < 126) {
    head[1] = static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    head[1] = static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) head[length++] = static_cast<char>((size >> shift) & 0xFF);
  } else {
    head[1] = static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) head[length++] = static_cast<char>((size >> shift) & 0xFF);
  }
  out.append(head, length);
}

void append_frame(std::string& out, std::string_view message) {
  append_frame_head(out, message.size());
  out.append(message);
}

// Event names are plain ASCII words; any other name is quoted as the JSON library would quote it.
std::string quoted_event_name(std::string_view event) {
  const bool plain = std::all_of(event.begin(), event.end(),
                                 [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  return plain ? fmt::format("\"{}\"", event) : dump_json(Json(event));
}

// Appends the frame of {"event":NAME,"payload":PAYLOAD}, `name` already quoted.
void append_event_frame(std::string& out, std::string_view name, std::string_view payload) {
  constexpr std::string_view kOpen = R"({"event":)";
  constexpr std::string_view kPayload = R"(,"payload":)";
  append_frame_head(out, kOpen.size() + name.size() + kPayload.size() + payload.size() + 1);
  out.append(kOpen).append(name).append(kPayload).append(payload).push_back('}');
}

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, std::string window) : ws_(std::move(socket)), window_(std::move(window)) {}

  websocket::stream<GatheringStream>& stream() { return ws_; }
  const std::string& window() const { return window_; }

  // Takes whole frames. Frames sent while others wait join them: one post to the strand carries
  // them all.
  void send(std::string_view frames) {
    {
      std::lock_guard lock(pending_mutex_);
      const bool first = pending_.empty();
      if (first || pending_.back().size() + frames.size() > GatheringStream::kGatheredBytes)
        pending_.emplace_back();
      pending_.back().append(frames);
      if (!first) return;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_queued(); });
  }

 private:
  // The events go into the gathering stream as whole unmasked text frames (no extension is ever
  // negotiated), written here rather than by Beast's write operation, whose completion per message
  // would cost more than the frame; a block of frames at a time, so what a slow page has not read
  // yet is held once, in blocks of about a gathering's size. None once the socket is closing: a
  // close frame ends what a page may receive.
  void write_queued() {
    GatheringStream& stream = ws_.next_layer();
    std::string block;
    {
      std::lock_guard lock(pending_mutex_);
      if (closed_ || !ws_.is_open() || stream.failed()) {
        pending_.clear();
        return;
      }
      if (waiting_ || pending_.empty()) return;
      if (!stream.full()) {
        block = std::move(pending_.front());
        pending_.pop_front();
      }
    }
    if (!block.empty()) stream.take(block);
    if (stream.full() || !block.empty()) {
      // More waits, or soon may: once the gathered bytes have left, the next block.
      waiting_ = true;
      stream.async_flush([self = shared_from_this()](beast::error_code) {
        self->waiting_ = false;
        self->write_queued();
      });
    }
  }

 public:
  void mark_closed() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closed_ = true; });
  }

 private:
  websocket::stream<GatheringStream> ws_;
  std::string window_;  // the label the page gave when it connected; empty when none
  std::mutex pending_mutex_;
  std::deque<std::string> pending_;  // frames sent, in order, in blocks; not yet in the stream
  bool waiting_ = false;             // on the strand: for the gathered frames to leave before more are taken
  bool closed_ = false;
};

template <class Body>
http::response<http::string_body> text_response(const http::request<Body>& request, http::status status,
                                                std::string body,
                                                std::string_view content_type = "text/plain; charset=utf-8") {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, bsv(content_type));
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

template <class Body>
http::response<http::string_body> json_response(const http::request<Body>& request, http::status status,
                                                const Json& body) {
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

// Host, Origin, cookie and, for what a script sends, the page key. The launch URL is the one
// request that may come without the cookie, and it works once. A request naming more than one
// Host is malformed, whichever of them comes first.
enum class Admission { Malformed, Refused, Launch, Allowed };

bool is_script_request(const http::request_header<>& request) {
  return request.method() != http::verb::get && request.method() != http::verb::head;
}

Admission admit(const http::request_header<>& request, PageServer::State& state) {
  if (request.count(http::field::host) > 1) return Admission::Malformed;
  auto host = request.find(http::field::host);
  if (host == request.end() || !host_allowed(sv(host->value()), state.port)) return Admission::Refused;
  auto origin = request.find(http::field::origin);
  if (origin != request.end() && !origin_allowed(sv(origin->value()), state.port)) return Admission::Refused;
  std::string_view target = sv(request.target());
  if (request.method() == http::verb::get && target_path(target) == "/") {
    if (auto launch = query_value(target, "t")) {
      if (!tokens_equal(*launch, state.options.token) || state.launch_used.exchange(true))
        return Admission::Refused;
      return Admission::Launch;
    }
  }
  auto cookies = request.find(http::field::cookie);
  if (cookies == request.end()) return Admission::Refused;
  auto session = cookie_value(sv(cookies->value()), cookie_name(state.port));
  if (!session || !tokens_equal(*session, state.session_value)) return Admission::Refused;
  std::optional<std::string> key;
  if (websocket::is_upgrade(request)) {
    auto protocols = request.find(http::field::sec_websocket_protocol);
    if (protocols != request.end()) key = offered_page_key(sv(protocols->value()));
  } else if (is_script_request(request)) {
    auto header = request.find(bsv(kPageKeyHeader));
    if (header != request.end()) key = std::string(sv(header->value()));
  } else {
    return Admission::Allowed;  // a navigation or an asset: the browser adds no header of ours
  }
  if (!key || !tokens_equal(*key, state.page_key)) return Admission::Refused;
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

std::size_t body_limit_for(const http::request_header<>& request, std::string_view path) {
  if (request.method() != http::verb::post) return 0;
  if (path.starts_with("/invoke/")) return kInvokeBodyLimit;
  if (path == "/log") return kLogBodyLimit;
  return 0;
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
  auto line = app::parse_json(request.body());
  if (!line || !line->is_object() || !line->contains("level") || !(*line)["level"].is_string() ||
      !line->contains("message") || !(*line)["message"].is_string())
    return text_response(request, http::status::bad_request, "expected {level, message}");
  if (state.handlers.log)
    state.handlers.log((*line)["level"].get<std::string>(), (*line)["message"].get<std::string>());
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
                                    http::request<http::empty_body> request) {
  auto& ws = session->stream();
  ws.read_message_max(kFrameLimit);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = state->options.limits.header_timeout;
  timeouts.idle_timeout = state->options.limits.idle_timeout;
  timeouts.keep_alive_pings = true;  // an idle page answers the pings and stays; a vanished one is dropped
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::sec_websocket_protocol, bsv(kPageProtocol));
  }));
  beast::error_code error;
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  {
    std::lock_guard lock(state->sessions_mutex);
    state->sessions.insert(session);
  }
  state->changed();
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    // A page's emit: relayed to every page, the sender included. Anything else is dropped.
    auto frame = app::parse_json(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    if (frame && frame->is_object() && frame->contains("event") && (*frame)["event"].is_string()) {
      Json relay = {{"event", (*frame)["event"]},
                    {"payload", frame->contains("payload") ? (*frame)["payload"] : Json()}};
      std::string relayed;
      append_frame(relayed, dump_json(relay));
      state->broadcast(relayed);
    }
  }
  session->mark_closed();
  {
    std::lock_guard lock(state->sessions_mutex);
    state->sessions.erase(session);
  }
  state->changed();
}

// Writes a reply within the write time-out; false when the connection is to end.
asio::awaitable<bool> write_reply(PageServer::State& state, beast::tcp_stream& stream,
                                  http::response<http::string_body>& response) {
  bool keep_alive = response.keep_alive();
  beast::error_code error;
  stream.expires_after(state.options.limits.write_timeout);
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
  co_return !error && keep_alive;
}

template <class Body>
http::response<http::string_body> closing_response(const http::request<Body>& request, http::status status,
                                                   std::string body) {
  auto response = text_response(request, status, std::move(body));
  response.keep_alive(false);
  return response;
}

bool has_whole_header(const beast::flat_buffer& buffer) {
  std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

asio::awaitable<void> serve_connection(std::shared_ptr<PageServer::State> state,
                                       std::shared_ptr<Connection> connection) {
  const PageServerLimits& limits = state->options.limits;
  beast::tcp_stream& stream = connection->stream;
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code error;
    if (buffer.size() == 0) {
      stream.expires_after(limits.idle_timeout);
      std::size_t read = co_await stream.async_read_some(buffer.prepare(4096),
                                                         asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      buffer.commit(read);
    }
    state->heard(*connection, has_whole_header(buffer));

    http::request_parser<http::empty_body> header_parser;
    header_parser.header_limit(kHeaderLimit);
    // Checked against the route's limit once admitted (this Beast compares a none limit wrongly).
    header_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(limits.header_timeout);
    co_await http::async_read_header(stream, buffer, header_parser,
                                     asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    const http::request<http::empty_body>& header = header_parser.get();
    std::string path(target_path(sv(header.target())));

    Admission admission = admit(header, *state);
    const bool refused = admission == Admission::Refused || admission == Admission::Malformed;
    if (!refused && !state->admit(connection)) co_return;
    if (refused) {
      // Nothing of the body is read: the connection ends with the answer.
      state->count(&PageServerCounters::refused_requests);
      auto response = admission == Admission::Malformed
                          ? closing_response(header, http::status::bad_request, "bad request")
                          : closing_response(header, http::status::forbidden, "forbidden");
      co_await write_reply(*state, stream, response);
      co_return;
    }
    if (admission == Admission::Launch) {
      if (state->handlers.launched) state->handlers.launched();
      auto response = text_response(header, http::status::ok, launch_document(state->page_key),
                                    "text/html; charset=utf-8");
      response.set(http::field::set_cookie, session_cookie(state->port, state->session_value));
      response.set("Referrer-Policy", "no-referrer");
      response.keep_alive(false);  // the launch request's body, if any, is never read
      co_await write_reply(*state, stream, response);
      co_return;
    }
    if (websocket::is_upgrade(header)) {
      if (path != "/ws") {
        auto response = closing_response(header, http::status::not_found, "not found");
        co_await write_reply(*state, stream, response);
        co_return;
      }
      stream.expires_never();  // the WebSocket keeps time-outs of its own
      auto session = std::make_shared<WsSession>(stream.release_socket(), window_label(sv(header.target())));
      co_await run_websocket(state, std::move(session), header_parser.release());
      co_return;
    }

    std::size_t limit = body_limit_for(header, path);
    if (auto length = header_parser.content_length(); length && *length > limit) {
      auto response = closing_response(header, http::status::payload_too_large, "request body too large");
      co_await write_reply(*state, stream, response);
      co_return;
    }
    if (header[http::field::expect] == "100-continue") {
      http::response<http::empty_body> go_on{http::status::continue_, header.version()};
      stream.expires_after(limits.write_timeout);
      co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
    }
    http::request_parser<http::string_body> parser(std::move(header_parser));
    parser.body_limit(limit);
    stream.expires_after(limits.body_timeout);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error == http::error::body_limit) {
      auto response =
          closing_response(parser.get(), http::status::payload_too_large, "request body too large");
      co_await write_reply(*state, stream, response);
      co_return;
    }
    if (error) co_return;
    stream.expires_never();  // a command may run for minutes
    http::request<http::string_body> request = parser.release();
    state->count(&PageServerCounters::body_bytes, request.body().size());

    http::response<http::string_body> response;
    if (request.method() == http::verb::post && path.starts_with("/invoke/")) {
      response = co_await handle_invoke(*state, request, path.substr(8));
    } else if (request.method() == http::verb::post && path == "/log") {
      response = handle_log(*state, request);
    } else if (request.method() == http::verb::get || request.method() == http::verb::head) {
      response = serve_asset(*state, request, path);
    } else {
      response = text_response(request, http::status::method_not_allowed, "method not allowed");
    }
    if (!co_await write_reply(*state, stream, response)) co_return;
    state->mark_idle(*connection);
  }
}

asio::awaitable<void> run_connection(std::shared_ptr<PageServer::State> state,
                                     std::shared_ptr<Connection> connection) {
  co_await serve_connection(state, connection);
  beast::error_code ignored;
  if (connection->stream.socket().is_open()) {
    connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection->stream.socket().close(ignored);
  }
  state->remove(connection);
}

asio::awaitable<void> accept_loop(std::shared_ptr<PageServer::State> state) {
  auto& log = logging::logger(kLogTarget);
  asio::steady_timer back_off(state->acceptor.get_executor());
  std::size_t burst = 0;
  for (;;) {
    beast::error_code error;
    tcp::socket socket = co_await state->acceptor.async_accept(
        asio::make_strand(state->runtime), asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      // Out of descriptors, buffers or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), or a peer that
      // gave up first (ECONNABORTED): trying again at once would only spin.
      if (error == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      state->count(&PageServerCounters::failed_accepts);
      if (burst++ == 0) log.warn("Page server cannot accept connections: {}", error.message());
      if (error == asio::error::no_descriptors || error.value() == ENFILE)
        state->close_to_free_a_descriptor();
      back_off.expires_after(state->options.limits.accept_back_off);
      co_await back_off.async_wait(asio::redirect_error(asio::use_awaitable, error));
      if (!state->acceptor.is_open()) co_return;
      continue;
    }
    if (burst > 0) {
      log.info("Page server accepts connections again after {} failed accepts", burst);
      burst = 0;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    state->enlist(connection);
    auto executor = connection->stream.get_executor();
    asio::co_spawn(executor, run_connection(state, std::move(connection)), asio::detached);
  }
}

}  // namespace

void PageServer::State::broadcast(std::string_view frames) {
  std::lock_guard lock(sessions_mutex);
  for (const auto& session : sessions) session->send(frames);
}

void PageServer::State::enlist(const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(registry_mutex);
    if (unadmitted.size() >= std::max<std::size_t>(options.limits.max_unadmitted, 1))
      drop_unadmitted_locked();
    connection->place = unadmitted.insert(unadmitted.end(), connection);
    counts.open_connections++;
  }
  changed();
}

bool PageServer::State::admit(const std::shared_ptr<Connection>& connection) {
  bool admitted_now = false;
  {
    std::lock_guard lock(registry_mutex);
    if (connection->group != Connection::Group::unadmitted)
      return connection->group == Connection::Group::admitted;
    if (admitted.size() >= options.limits.max_connections && !close_oldest_idle_locked()) {
      drop_locked(connection);
      counts.refused_at_cap++;
    } else {
      unadmitted.erase(connection->place);
      connection->group = Connection::Group::admitted;
      connection->place = admitted.insert(admitted.end(), connection);
      admitted_now = true;
    }
  }
  changed();
  return admitted_now;
}

void PageServer::State::remove(const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(registry_mutex);
    if (connection->group == Connection::Group::unadmitted) unadmitted.erase(connection->place);
    if (connection->group == Connection::Group::admitted) admitted.erase(connection->place);
    connection->group = Connection::Group::dropped;
    counts.open_connections--;
  }
  changed();
}

void PageServer::State::mark_idle(Connection& connection) {
  std::lock_guard lock(registry_mutex);
  connection.idle = true;
  connection.idle_since = std::chrono::steady_clock::now();
}

void PageServer::State::heard(Connection& connection, bool whole_header) {
  std::lock_guard lock(registry_mutex);
  connection.idle = false;
  if (connection.group == Connection::Group::unadmitted) connection.partial = !whole_header;
}

void PageServer::State::drop_unadmitted_locked() {
  auto partial =
      std::find_if(unadmitted.begin(), unadmitted.end(),
                   [](const std::shared_ptr<Connection>& connection) { return connection->partial; });
  drop_locked(partial != unadmitted.end() ? *partial : unadmitted.front());
  counts.unadmitted_closed++;
}

void PageServer::State::close_to_free_a_descriptor() {
  {
    std::lock_guard lock(registry_mutex);
    if (!unadmitted.empty())
      drop_unadmitted_locked();
    else
      close_oldest_idle_locked();
  }
  changed();
}

bool PageServer::State::close_oldest_idle_locked() {
  std::shared_ptr<Connection> oldest;
  for (const auto& connection : admitted) {
    if (connection->idle && (!oldest || connection->idle_since < oldest->idle_since)) oldest = connection;
  }
  if (!oldest) return false;
  drop_locked(oldest);
  counts.idle_closed++;
  return true;
}

void PageServer::State::drop_locked(std::shared_ptr<Connection> connection) {
  if (connection->group == Connection::Group::unadmitted) unadmitted.erase(connection->place);
  if (connection->group == Connection::Group::admitted) admitted.erase(connection->place);
  connection->group = Connection::Group::dropped;
  // Closed on its strand: the read or write it waits for ends with an error, and any later one
  // fails at once, so the coroutine ends and removes it.
  asio::post(connection->stream.get_executor(), [connection] { connection->stream.close(); });
}

Result<std::unique_ptr<PageServer>> PageServer::start(asio::io_context& runtime, PageServerOptions options,
                                                      PageServerHandlers handlers) {
  auto state = std::make_shared<State>(runtime, std::move(options), std::move(handlers));
  auto session_value = new_launch_token();
  if (!session_value) return tl::unexpected(session_value.error());
  auto page_key = new_launch_token();
  if (!page_key) return tl::unexpected(page_key.error());
  state->session_value = std::move(*session_value);
  state->page_key = std::move(*page_key);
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
  std::string frame;
  append_frame(frame, dump_json(Json{{"event", event}, {"payload", payload}}));
  state_->broadcast(frame);
}

void PageServer::emit_written(std::string_view event, std::string_view payload) {
  const core::WrittenEvent one{event, payload};
  emit_written_all(std::span(&one, 1));
}

void PageServer::emit_written_all(std::span<const core::WrittenEvent> events) {
  // A run names few events (a loop's two status lines): each is quoted once.
  std::vector<std::pair<std::string_view, std::string>> names;
  std::size_t size = 0;
  for (const core::WrittenEvent& e : events) size += e.event.size() + e.payload.size() + 40;
  std::string frames;
  frames.reserve(size);
  for (const core::WrittenEvent& e : events) {
    auto name = std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == e.event; });
    if (name == names.end()) name = names.insert(names.end(), {e.event, quoted_event_name(e.event)});
    append_event_frame(frames, name->second, e.payload);
  }
  state_->broadcast(frames);
}

Result<void> PageServer::emit_to(std::string_view window, std::string_view event, const Json& payload) {
  std::string frame;
  append_frame(frame, dump_json(Json{{"event", event}, {"payload", payload}}));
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

PageServerCounters PageServer::counters() const {
  std::lock_guard lock(state_->registry_mutex);
  return state_->counts;
}

}  // namespace velmara::shell

// The loopback page server: HTTP and WebSocket on 127.0.0.1, serving the page bundle, carrying
// named-command invocations (POST /invoke/<name>), page log lines (POST /log) and events
// ({event, payload} frames on /ws, one socket per page). Knows no commands: invocations go to the
// handler it is given.
//
// A connection, in states named for the log:
//   waiting -> header   accepted: first byte of its first request (idle time-out)
//   header  -> refused  the checks of security.h fail: 403, connection closed, no body read
//   header  -> body     admitted: the body is read up to its route's limit (header time-out)
//   idle    -> header   first byte of a later request on a kept-alive connection (idle time-out)
//   body    -> reply    the request is served (body time-out; none while a command runs)
//   reply   -> idle     the reply is written (write time-out), when the request keeps alive
//   header  -> page     an admitted upgrade on /ws: a WebSocket with handshake and idle time-outs
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "core/json.h"
#include "core/reply.h"
#include "core/result.h"

namespace velmara::shell {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/app-1a2b.js"
  std::string_view content_type;
  std::string_view bytes;
};
using AssetLookup = std::function<const Asset*(std::string_view path)>;

// A reply that is text is sent as the body unchanged; a value is written compactly.
using InvokeReply = std::function<void(Result<core::Reply>)>;

struct PageServerHandlers {
  // Starts one command; false when no command has that name. A nullopt payload is raw bytes.
  std::function<bool(std::string name, std::optional<Json> payload, InvokeReply reply)> invoke;
  // One line of the page's console: level is "trace", "debug", "info", "warn" or "error".
  std::function<void(std::string_view level, std::string_view message)> log;
  // The page document as served: the bundle's index.html with what the page must read before
  // it mounts (saved storage keys, the window mode) inlined.
  std::function<std::string(std::string_view index_html)> render_page;
  AssetLookup assets;
  // Called once, when the launch token has been traded for the session.
  std::function<void()> launched;
  // Called from the server's threads after a page joins or leaves or a counter moves, never under
  // a lock of the server (it may read page_count() and counters()): a state can be awaited.
  std::function<void()> changed;
};

// Connections are counted in two groups. Until a request header has passed the checks (waiting,
// or header on a new connection) a connection is unadmitted: when that many are held, one is
// closed to make room for a new one, the oldest of those whose first bytes held only part of a
// header, else the oldest; so no local process can keep the page out by opening connections and
// sending nothing or half a header. Admitted connections (HTTP and WebSocket
// together) have a cap of their own; when it is full, the page's connection that has been idle
// longest is closed to make room, and a new one is closed when none is idle.
struct PageServerLimits {
  std::size_t max_connections = 256;
  std::size_t max_unadmitted = 128;
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};
  std::chrono::milliseconds accept_back_off{50};
};

struct PageServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string token;       // the launch token, from new_launch_token(); good once
  PageServerLimits limits{};
};

// What the server has done so far, for its log and its tests.
struct PageServerCounters {
  std::size_t open_connections = 0;
  std::size_t idle_closed = 0;        // idle admitted connections closed to make room
  std::size_t unadmitted_closed = 0;  // the oldest unadmitted connections, closed to make room
  std::size_t refused_at_cap = 0;     // admitted connections closed at once: the cap was full of busy ones
  std::size_t refused_requests = 0;   // answered 403
  std::size_t body_bytes = 0;         // request body bytes read, every request together
  std::size_t failed_accepts = 0;
};

class PageServer {
 public:
  // Binds 127.0.0.1 and starts accepting on the runtime.
  static Result<std::unique_ptr<PageServer>> start(boost::asio::io_context& runtime,
                                                   PageServerOptions options, PageServerHandlers handlers);
  ~PageServer();

  std::uint16_t port() const;
  // http://127.0.0.1:PORT/?t=TOKEN: the one URL that hands out the session cookie, once.
  std::string launch_url() const;
  // Sends {event, payload} to every connected page; never blocks on a slow page.
  void emit(std::string_view event, const Json& payload);
  // The same with the payload already written as compact JSON text; the frame is the same bytes.
  void emit_written(std::string_view event, std::string_view payload);
  // Several such events, in order, framed into one buffer and handed to each page at once.
  void emit_written_all(std::span<const core::WrittenEvent> events);
  // Sends {event, payload} to the pages of one window (the label a page gives in `?window=` when
  // its socket connects); fails with "No {window} window is connected" when it has none.
  Result<void> emit_to(std::string_view window, std::string_view event, const Json& payload);
  std::size_t page_count() const;
  PageServerCounters counters() const;

  struct State;

 private:
  explicit PageServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace velmara::shell

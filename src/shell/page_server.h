// The loopback page server: HTTP and WebSocket on 127.0.0.1, serving the page bundle, carrying
// named-command invocations (POST /invoke/<name>), page log lines (POST /log) and events
// ({event, payload} frames on /ws, one socket per page). Every request passes the checks of
// security.h first; a refused one gets 403 and changes nothing. Knows no commands: invocations go
// to the handler it is given.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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
};

struct PageServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string token;       // per launch, from new_launch_token()
};

class PageServer {
 public:
  // Binds 127.0.0.1 and starts accepting on the runtime.
  static Result<std::unique_ptr<PageServer>> start(boost::asio::io_context& runtime,
                                                   PageServerOptions options, PageServerHandlers handlers);
  ~PageServer();

  std::uint16_t port() const;
  // http://127.0.0.1:PORT/?t=TOKEN: the one URL that hands out the session cookie.
  std::string launch_url() const;
  // Sends {event, payload} to every connected page; never blocks on a slow page.
  void emit(std::string_view event, const Json& payload);
  // Sends {event, payload} to the pages of one window (the label a page gives in `?window=` when
  // its socket connects); fails with "No {window} window is connected" when it has none.
  Result<void> emit_to(std::string_view window, std::string_view event, const Json& payload);
  std::size_t page_count() const;

  struct State;

 private:
  explicit PageServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace velmara::shell

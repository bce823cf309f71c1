// The page's side of the launch, for tests and benchmarks that talk to a page server: the launch
// URL traded for the session cookie and the page key, and the headers a page's script sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmara::test_support {

struct PageSession {
  std::string cookie;    // the Cookie header: "velmara-PORT=VALUE"
  std::string page_key;  // for the X-Velmara-Page-Key header
  // The Sec-WebSocket-Protocol header of the page's WebSocket upgrade.
  std::string websocket_protocols() const;
};

// What the start-up line "Velmara UI: http://127.0.0.1:PORT/?t=TOKEN" hands out.
struct LaunchLine {
  std::uint16_t port = 0;
  std::string token;  // 64 lower-case hex digits
};

// The port and token of a start-up line (without its line end), or nothing if `line` is not one.
std::optional<LaunchLine> read_launch_line(std::string_view line);

// The session a launch answer hands out: its Set-Cookie header and the page key in its document;
// fails unless it holds both.
Result<PageSession> session_from_launch(std::string_view set_cookie, std::string_view document);

// GET /?t=TOKEN on 127.0.0.1:port, as the page's first request; fails unless the server hands out
// a cookie and a page key.
Result<PageSession> open_page_session(std::uint16_t port, std::string_view token);

}  // namespace velmara::test_support

// Checks of the loopback server, as pure functions over header texts: the launch token, the
// session cookie, the page key, and the Host and Origin headers. Three secrets per launch, all
// from getrandom: the launch token (in the launch URL, good once), the session cookie's value
// (handed out for the launch token) and the page key (handed to the page's script in the launch
// document's redirect, kept in the page's own storage). Browsers send a 127.0.0.1 cookie to every
// port of 127.0.0.1, so the cookie alone never admits a script request: those carry the page key
// too, in a header or, on a WebSocket upgrade, as an offered subprotocol. Secrets are compared in
// constant time and never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/random.h"

namespace velmara::shell {

// 256 random bits as 64 lower-case hex digits.
Result<std::string> new_launch_token();

// "127.0.0.1:PORT" or "localhost:PORT", exactly (case-insensitive host name).
bool host_allowed(std::string_view host, std::uint16_t port);

// "http://127.0.0.1:PORT" or "http://localhost:PORT". Absent Origin is checked by the caller.
bool origin_allowed(std::string_view origin, std::uint16_t port);

using platform::tokens_equal;

// The session cookie's name, one per port so two running copies do not override each other.
std::string cookie_name(std::uint16_t port);

// The value of cookie `name` in a Cookie header ("a=1; b=2"), if present.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

// The Set-Cookie value handed out for a valid launch URL.
std::string session_cookie(std::uint16_t port, std::string_view value);

// The header the page's script adds to every request it makes.
inline constexpr std::string_view kPageKeyHeader = "X-Velmara-Page-Key";
// A WebSocket upgrade offers kPageProtocol and kPageKeyProtocolPrefix + key; the server selects
// kPageProtocol, so the key is never echoed.
inline constexpr std::string_view kPageProtocol = "velmara";
inline constexpr std::string_view kPageKeyProtocolPrefix = "velmara-key.";

// The page key offered in a Sec-WebSocket-Protocol header ("velmara, velmara-key.KEY"), if the
// header offers kPageProtocol too.
std::optional<std::string> offered_page_key(std::string_view protocols_header);

// The launch URL's answer: a document that moves to "/" with the page key in the fragment, which
// is never sent to a server. A document, not a redirect, so that the move starts from our own
// origin and the SameSite=Strict cookie goes with it whoever opened the launch URL.
std::string launch_document(std::string_view page_key);

// The value of query parameter `name` in a request target ("/?t=abc"), if present.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

}  // namespace velmara::shell

// Checks of the loopback server, as pure functions over header texts: the per-launch token,
// the session cookie, and the Host and Origin headers. A request passes only when the Host names
// the loopback address on our port, any Origin is our own, and the cookie carries the token.
// The token is compared in constant time and never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmara::shell {

// 256 random bits as 64 lower-case hex digits.
Result<std::string> new_launch_token();

// "127.0.0.1:PORT" or "localhost:PORT", exactly (case-insensitive host name).
bool host_allowed(std::string_view host, std::uint16_t port);

// "http://127.0.0.1:PORT" or "http://localhost:PORT". Absent Origin is checked by the caller.
bool origin_allowed(std::string_view origin, std::uint16_t port);

bool tokens_equal(std::string_view a, std::string_view b);

// The session cookie's name, one per port so two running copies do not override each other.
std::string cookie_name(std::uint16_t port);

// The value of cookie `name` in a Cookie header ("a=1; b=2"), if present.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

// The Set-Cookie value handed out for a valid launch URL.
std::string session_cookie(std::uint16_t port, std::string_view token);

// The value of query parameter `name` in a request target ("/?t=abc"), if present.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

}  // namespace velmara::shell

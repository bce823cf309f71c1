// One blocking HTTP exchange with Beast, then the two secrets read out of its answer.
#include "support/page_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "shell/security.h"

namespace velmara::test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// A browser's WebSocket cannot send headers of its own, so the page key travels as a second
// protocol name behind the fixed one.
std::string PageSession::websocket_protocols() const {
  return fmt::format("{}, {}{}", shell::kPageProtocol, shell::kPageKeyProtocolPrefix, page_key);
}

namespace {

// The 64 lower-case hex digits that start `text`, or nothing.
std::optional<std::string_view> secret_at(std::string_view text) {
  constexpr std::size_t kDigits = 64;
  // Only the first 64 characters are judged; what may follow them is for the callers to check.
  if (text.size() < kDigits) return std::nullopt;
  text = text.substr(0, kDigits);
  if (!std::all_of(text.begin(), text.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return text;
}

}  // namespace

std::optional<LaunchLine> read_launch_line(std::string_view line) {
  constexpr std::string_view kPrefix = "Velmara UI: http://127.0.0.1:";
  constexpr std::string_view kTokenPrefix = "/?t=";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  // A line of digits alone gives npos, which min() turns into the line's length.
  const std::size_t digits = std::min(line.find_first_not_of("0123456789"), line.size());
  unsigned port = 0;
  // Five digits at most keep the sum below at 99,999 or less, so it cannot overflow before the
  // range check.
  if (digits == 0 || digits > 5) return std::nullopt;
  for (char c : line.substr(0, digits)) port = port * 10 + static_cast<unsigned>(c - '0');
  line.remove_prefix(digits);
  if (port == 0 || port > 65535 || !line.starts_with(kTokenPrefix)) return std::nullopt;
  line.remove_prefix(kTokenPrefix.size());
  const auto token = secret_at(line);
  // Nothing may follow the token, so a line that still has its line end is refused.
  if (!token || line.size() != token->size()) return std::nullopt;
  return LaunchLine{static_cast<std::uint16_t>(port), std::string(*token)};
}

// The cookie "velmara-<port>=<secret>;" that starts the Set-Cookie header, and the page key of
// the document's "url=/#k=<secret>".
Result<PageSession> session_from_launch(std::string_view set_cookie, std::string_view document) {
  constexpr std::string_view kCookiePrefix = "velmara-";
  constexpr std::string_view kKeyPrefix = "url=/#k=";
  const std::size_t equals = set_cookie.find('=');
  // Asks for at least one digit of port: in "velmara-=" the equals sign is at 8, the prefix's own
  // length, and the name is refused.
  const bool port_named = set_cookie.starts_with(kCookiePrefix) && equals != std::string_view::npos &&
                          equals > kCookiePrefix.size() &&
                          std::all_of(set_cookie.begin() + kCookiePrefix.size(), set_cookie.begin() + equals,
                                      [](char c) { return c >= '0' && c <= '9'; });
  const auto cookie_secret = port_named ? secret_at(set_cookie.substr(equals + 1)) : std::nullopt;
  const std::size_t key_at = document.find(kKeyPrefix);
  const auto key = key_at == std::string_view::npos ? std::nullopt
                                                    : secret_at(document.substr(key_at + kKeyPrefix.size()));
  // Means something only once cookie_secret is set, which the condition below tests first. For
  // "velmara-8080=" the equals sign is at 12 and the secret ends at 77, where a ";" must stand;
  // the cookie is kept without it.
  const std::size_t cookie_end = equals + 1 + 64;
  if (!cookie_secret || set_cookie.substr(cookie_end, 1) != ";" || !key)
    return fail("no session in the launch answer");
  return PageSession{std::string(set_cookie.substr(0, cookie_end)), std::string(*key)};
}

Result<PageSession> open_page_session(std::uint16_t port, std::string_view token) {
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  boost::system::error_code error;
  // The overloads that take an error code are used throughout, so network failures come back as a
  // failed Result instead of an exception.
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  if (error) return fail("connect: {}", error.message());
  http::request<http::empty_body> request{http::verb::get, fmt::format("/?t={}", token), 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  http::write(socket, request, error);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // Skipped when the write failed, so that its error is the one reported.
  if (!error) http::read(socket, buffer, response, error);
  if (error) return fail("launch: {}", error.message());
  // A missing Set-Cookie header reads as empty text, so a refusal ends in the failure below, which
  // names the HTTP status.
  auto session = session_from_launch(std::string(response[http::field::set_cookie]), response.body());
  if (!session) return fail("the launch was refused: {}", response.result_int());
  return session;
}

}  // namespace velmara::test_support

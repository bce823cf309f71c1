// Header checks of the loopback server. Every parser here takes the header text as untrusted
// data: lookalike hosts, user-info tricks and odd spacing are refused, never "repaired".
#include "shell/security.h"

#include <fmt/format.h>

#include "platform/random.h"
#include "text/lower_case.h"
#include "text/trim.h"

namespace velmara::shell {

Result<std::string> new_launch_token() {
  // The argument counts random bytes, each written as two hex digits, and a failure to get them
  // goes to the caller as the error.
  return platform::random_hex(32);
}

namespace {

bool names_loopback_on_port(std::string_view authority, std::uint16_t port) {
  std::string suffix = fmt::format(":{}", port);
  // The size test has to come first: the subtraction is unsigned and would wrap for an authority
  // shorter than the suffix. Equal sizes are refused too, as ":8080" has no host.
  if (authority.size() <= suffix.size() || authority.substr(authority.size() - suffix.size()) != suffix)
    return false;
  std::string_view host = authority.substr(0, authority.size() - suffix.size());
  return host == "127.0.0.1" || text::equals_ignoring_ascii_case(host, "localhost");
}

}  // namespace

bool host_allowed(std::string_view host, std::uint16_t port) {
  return names_loopback_on_port(host, port);
}

bool origin_allowed(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() ||
      !text::equals_ignoring_ascii_case(origin.substr(0, scheme.size()), scheme))
    return false;
  // The rest must end in the port, so an origin with a trailing slash or a path is refused.
  return names_loopback_on_port(origin.substr(scheme.size()), port);
}

std::string cookie_name(std::uint16_t port) {
  return fmt::format("velmara-{}", port);
}

// The first pair with the name wins. Names are compared with case, and values are returned without
// unquoting or decoding; "a=b=c" gives "b=c" because the split is at the first equals sign.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name) {
  while (!cookie_header.empty()) {
    std::size_t end = cookie_header.find(';');
    std::string_view pair = text::trim_spaces_and_tabs(cookie_header.substr(0, end));
    std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && text::trim_spaces_and_tabs(pair.substr(0, equals)) == name)
      return std::string(text::trim_spaces_and_tabs(pair.substr(equals + 1)));
    // Needed before the next line: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (end == std::string_view::npos) break;
    cookie_header.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string session_cookie(std::uint16_t port, std::string_view value) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name(port), value);
}

std::optional<std::string> offered_page_key(std::string_view protocols_header) {
  bool page_protocol = false;
  std::optional<std::string> key;
  while (!protocols_header.empty()) {
    std::size_t end = protocols_header.find(',');
    std::string_view offered = text::trim_spaces_and_tabs(protocols_header.substr(0, end));
    if (offered == kPageProtocol) page_protocol = true;
    if (offered.starts_with(kPageKeyProtocolPrefix)) {
      if (key) return std::nullopt;  // two keys: refuse rather than pick one
      // A bare prefix yields an empty key, which differs from no key at all.
      key = std::string(offered.substr(kPageKeyProtocolPrefix.size()));
    }
    if (end == std::string_view::npos) break;
    protocols_header.remove_prefix(end + 1);
  }
  // Tested after the loop because the two protocols may be offered in either order.
  if (!page_protocol) return std::nullopt;
  return key;
}

std::string launch_document(std::string_view page_key) {
  // The key is written unescaped into both an HTML attribute and a URL, so it must hold only
  // characters that are plain in both, as hex digits are.
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" "
      "content=\"0;url=/#k={}\"><title>Velmara</title></head><body></body></html>",
      page_key);
}

// Nothing is percent-decoded and the first match wins: "/?t=abc&t=x#k" gives "abc" for "t". A
// parameter without an equals sign counts as absent.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  std::size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    std::size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name)
      return std::string(pair.substr(equals + 1));
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace velmara::shell

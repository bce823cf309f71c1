// Reading the two environment switches.
#include "desktop/window_mode.h"

#include <charconv>
#include <string>

namespace velmara::desktop {

// Turns the raw text of two settings into checked values, treating null and empty alike as unset
// and naming the rejected text in the error.
Result<WindowMode> choose_window_mode(const char* value, bool has_display) {
  if (value == nullptr || *value == '\0') return has_display ? WindowMode::Webview : WindowMode::None;
  std::string_view mode(value);
  if (mode == "webview") return WindowMode::Webview;
  if (mode == "browser") return WindowMode::Browser;
  if (mode == "none") return WindowMode::None;
  return fail("VELMARA_WINDOW must be webview, browser or none, not {}", mode);
}

Result<std::uint16_t> choose_port(const char* value) {
  if (value == nullptr || *value == '\0') return std::uint16_t{0};
  std::string_view text(value);
  unsigned port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be digits: "80a" stops at the "a" and fails, and "70000" parses but is out
  // of range. An explicit 0 is refused, so a result of 0 only means unset.
  if (error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
    return fail("VELMARA_PORT must be a port number from 1 to 65535, not {}", text);
  return static_cast<std::uint16_t>(port);
}

}  // namespace velmara::desktop

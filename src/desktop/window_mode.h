// How the window is shown: VELMARA_WINDOW=webview|browser|none, defaulting to webview when a
// display is set and none otherwise; VELMARA_PORT fixes the port.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace velmara::desktop {

enum class WindowMode { Webview, Browser, None };

// `value` is VELMARA_WINDOW (null when unset); an unknown value is an error.
Result<WindowMode> choose_window_mode(const char* value, bool has_display);

// VELMARA_PORT: unset or empty means any free port; anything but 1..65535 is an error.
Result<std::uint16_t> choose_port(const char* value);

}  // namespace velmara::desktop

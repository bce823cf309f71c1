// Setting entries of Claude Desktop's settings text by editing it, not rebuilding it: only the
// value of one mcpServers entry is replaced or inserted (and `mcpServers` added when missing, or
// its value replaced when it is not an object); every other byte stays, so members,
// numbers, escapes and layout this program does not understand survive. New text follows the
// file's line ends and the indentation of the member it sits beside.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace velmara::peers {

inline constexpr std::string_view kInvalidSettingsText =
    "Claude Desktop's settings file isn't valid JSON, so it was left alone. Add Velmara by hand with "
    "the snippet below.";

// True when the text holds only white space (a blank file is replaced whole).
bool blank_settings_text(std::string_view text);

// The settings text with mcpServers.`name` set to `entry`. Blank text gives a new document.
// Text that is not UTF-8, not JSON, not an object, or repeats `mcpServers` or `name` fails with
// kInvalidSettingsText.
Result<std::string> with_server_entry(std::string_view text, std::string_view name, const Json& entry);

// with_server_entry for this program's own entry, "velmara".
Result<std::string> with_velmara_entry(std::string_view text, const Json& entry);

}  // namespace velmara::peers

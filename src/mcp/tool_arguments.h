// How the library tools read their arguments, leniently: a value of the wrong JSON type counts
// as absent and its default applies, arguments that are not an object count as none. Also the
// JSON form of a Keep Order (read and written) and the column lists the tools start from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "mcp/message.h"
#include "preferences/settings.h"

namespace velmara::mcp {

using preferences::PreservationLogic;
using Rules = std::vector<PreservationLogic>;

// The string elements of `columns` when it is an array, in order, repeats and empty names kept.
std::vector<std::string> columns_argument(const McpJson& arguments);

// `key` when it is a string / a boolean / a non-negative integer; none otherwise.
std::optional<std::string> string_argument(const McpJson& arguments, std::string_view key);
std::optional<bool> bool_argument(const McpJson& arguments, std::string_view key);
std::optional<std::uint64_t> count_argument(const McpJson& arguments, std::string_view key);

// A Keep Order in its JSON form; the error is the reader's message.
tl::expected<Rules, std::string> preservation_logic_from_value(const McpJson& value);

// `rules` (absent: none), a rule object without `variable` taking an empty one; fails with
// "Rules not understood: {}".
tl::expected<Rules, std::string> rules_argument(const McpJson& arguments);

// [{column, operator, variable}, ...]
McpJson serialize_preservation_logic(const Rules& rules);

// The distinct rule columns in order of first appearance, compared byte for byte.
std::vector<std::string> distinct_rule_columns(const Rules& rules);

// Library, Manufacturer, Category, SubCategory, CatID, SampleRate, BitDepth, Channels, Format,
// FileType, BWDate, BWOriginator, RecMedium, Designer, Show, Notes.
std::vector<std::string> default_profile_columns();

}  // namespace velmara::mcp

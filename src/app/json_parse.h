// Parsing JSON text from outside (command bodies, page frames, settings) into the shared Json
// value. Nesting is capped at kJsonDepthLimit, because nlohmann's copy and dump recurse once per
// level; text nested deeper fails before any value is built. The duplicate-keeping form keeps
// repeated keys: nlohmann's DOM keeps only the last value of a key given twice, which would let a
// repeated field slip past the readers that must refuse it. Both run in time linear in the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace velmara::app {

inline constexpr std::size_t kJsonDepthLimit = 256;

// Parses JSON text, nlohmann's way (a repeated key keeps its last value), within the depth limit.
Result<Json> parse_json(std::string_view text);

// Parses JSON text into a DOM in which the first value of a key stays under the key and every
// repeat of it inside the same object is kept under a marked key (see repeated_key_name), so
// readers can refuse it. Fails with the parser's message on malformed text or past the depth
// limit.
Result<Json> parse_json_keeping_duplicates(std::string_view text);

// How a value is named in a reader's "invalid type: {value}, expected {kind}" message:
// "null", "boolean `true`", "integer `7`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);

// The key's own name when `key` is the marked key of a repeat; none for an ordinary key.
std::optional<std::string_view> repeated_key_name(std::string_view key);

}  // namespace velmara::app

// The builders of the tool definitions that tools/list offers: argument schemas and the
// definition of one tool, its input schema made from its arguments. McpJson objects are sorted
// maps, so the key order of a serialised definition follows from the keys alone.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "mcp/message.h"

namespace velmara::mcp {

inline constexpr bool kReadOnly = true;
inline constexpr bool kChanges = false;

// An argument of one JSON type; an empty description is left out.
McpJson typed_schema(std::string_view type, std::string_view description);
// An argument of any type.
McpJson untyped_schema(std::string_view description);
// A string argument that takes one of `values`.
McpJson choice_schema(std::string_view description, std::initializer_list<std::string_view> values);
// An array argument whose items have one JSON type.
McpJson list_schema(std::string_view item_type, std::string_view description);
// An object of free keys whose values are texts.
McpJson texts_by_key_schema(std::string_view description);

// A tool's definition: a read-only tool is hinted so; any other is hinted as changing but not
// destroying. `required` names the arguments that must be given.
McpJson tool_definition(std::string_view name, std::string_view title, bool read_only,
                        std::string_view description,
                        std::initializer_list<std::pair<std::string_view, McpJson>> arguments,
                        std::initializer_list<std::string_view> required);

}  // namespace velmara::mcp

// The Keep Order's JSON form goes through the page's own rule reader, so both read it alike.
#include "mcp/tool_arguments.h"

#include <fmt/format.h>

#include "core/json.h"
#include "preferences/settings_reader.h"

namespace velmara::mcp {
namespace {

// The pointer leads into `arguments`, so it holds only while the caller's object lives unchanged.
// Null stands for a missing key and for arguments that are no object alike; a key given as JSON
// null still yields a pointer, and the type checks of the readers below turn it away.
const McpJson* argument(const McpJson& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto found = arguments.find(key);
  return found == arguments.end() ? nullptr : &*found;
}

}  // namespace

std::vector<std::string> columns_argument(const McpJson& arguments) {
  std::vector<std::string> columns;
  const McpJson* value = argument(arguments, "columns");
  if (value == nullptr || !value->is_array()) return columns;
  for (const McpJson& element : *value) {
    // An element of another type is skipped rather than failing the call: ["Show", 3, "Notes"]
    // gives Show and Notes.
    if (element.is_string()) columns.push_back(element.get<std::string>());
  }
  return columns;
}

std::optional<std::string> string_argument(const McpJson& arguments, std::string_view key) {
  const McpJson* value = argument(arguments, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> bool_argument(const McpJson& arguments, std::string_view key) {
  const McpJson* value = argument(arguments, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::uint64_t> count_argument(const McpJson& arguments, std::string_view key) {
  const McpJson* value = argument(arguments, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A non-negative integer can also be stored as signed when code rather than the parser made it,
  // hence the second test. So 5 is taken in either form, while -1 and the floating-point 5.0 count
  // as absent.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

tl::expected<Rules, std::string> preservation_logic_from_value(const McpJson& value) {
  auto rules = preferences::read_rules(Json(value));
  if (!rules) return tl::unexpected(rules.error().message);
  return std::move(*rules);
}

tl::expected<Rules, std::string> rules_argument(const McpJson& arguments) {
  const McpJson* given = argument(arguments, "rules");
  // A copy, since the loop below fills in defaults and the caller's arguments are const. A value
  // that is no array skips the loop and reaches the reader as it came, so a refusal carries the
  // reader's own message.
  McpJson value = given != nullptr ? *given : McpJson::array();
  if (value.is_array()) {
    for (McpJson& element : value) {
      // Null has to become an object before the next line, which then gives it the empty
      // `variable` too.
      if (element.is_null()) element = McpJson::object();
      if (element.is_object() && !element.contains("variable")) element["variable"] = "";
    }
  }
  auto rules = preservation_logic_from_value(value);
  if (!rules) return tl::unexpected(fmt::format("Rules not understood: {}", rules.error()));
  return rules;
}

McpJson serialize_preservation_logic(const Rules& rules) {
  McpJson list = McpJson::array();
  for (const auto& rule : rules) {
    list.push_back(McpJson{{"column", rule.column},
                           {"operator", std::string(preferences::operator_name(rule.op))},
                           {"variable", rule.variable}});
  }
  return list;
}

std::vector<std::string> distinct_rule_columns(const Rules& rules) {
  std::vector<std::string> columns;
  for (const auto& rule : rules) {
    // The linear search keeps the rule order, which a sorted set would lose: Show, Notes, Show
    // gives Show, Notes.
    if (std::find(columns.begin(), columns.end(), rule.column) == columns.end())
      columns.push_back(rule.column);
  }
  return columns;
}

std::vector<std::string> default_profile_columns() {
  // A fixed list, built without a look at the open database, so a name here need not be a column
  // there.
  return {"Library",   "Manufacturer", "Category", "SubCategory", "CatID",  "SampleRate",
          "BitDepth",  "Channels",     "Format",   "FileType",    "BWDate", "BWOriginator",
          "RecMedium", "Designer",     "Show",     "Notes"};
}

}  // namespace velmara::mcp

/*
 * Builds the JSON that describes a tool and its arguments to an MCP client. The list, choice and
 * free-key schemas start from typed_schema and add their own keyword, so they share its handling
 * of an empty description. tool_definition then gathers finished argument schemas under their
 * names and wraps them with the tool's texts and hints. The functions keep no state and check no
 * argument values.
 */
#include "mcp/tool_schema.h"

#include <string>

namespace velmara::mcp {

McpJson typed_schema(std::string_view type, std::string_view description) {
  McpJson schema{{"type", type}};
  if (!description.empty()) schema["description"] = description;
  return schema;
}

McpJson untyped_schema(std::string_view description) {
  return McpJson{{"description", description}};
}

McpJson choice_schema(std::string_view description, std::initializer_list<std::string_view> values) {
  McpJson schema = typed_schema("string", description);
  // Set before the loop so that an empty list of values still yields an "enum" array.
  schema["enum"] = McpJson::array();
  for (std::string_view value : values) schema["enum"].push_back(value);
  return schema;
}

McpJson list_schema(std::string_view item_type, std::string_view description) {
  McpJson schema = typed_schema("array", description);
  schema["items"] = McpJson{{"type", item_type}};
  return schema;
}

McpJson texts_by_key_schema(std::string_view description) {
  McpJson schema = typed_schema("object", description);
  schema["additionalProperties"] = McpJson{{"type", "string"}};
  return schema;
}

McpJson tool_definition(std::string_view name, std::string_view title, bool read_only,
                        std::string_view description,
                        std::initializer_list<std::pair<std::string_view, McpJson>> arguments,
                        std::initializer_list<std::string_view> required) {
  McpJson properties = McpJson::object();
  // A name given twice keeps its last schema.
  for (const auto& [argument, schema] : arguments) properties[std::string(argument)] = schema;
  McpJson input{{"properties", std::move(properties)}, {"type", "object"}};
  // The key is left out when nothing is required. The names are not compared with `properties`, so
  // a misspelt one would ask for an argument that the schema does not describe.
  if (required.size() > 0) {
    input["required"] = McpJson::array();
    for (std::string_view argument : required) input["required"].push_back(argument);
  }
  McpJson annotations{{"readOnlyHint", read_only}};
  // MCP takes a missing destructiveHint as true, so a changing tool has to say false; for a
  // read-only tool the hint has no meaning.
  if (!read_only) annotations["destructiveHint"] = false;
  return McpJson{{"annotations", std::move(annotations)},
                 {"description", description},
                 {"inputSchema", std::move(input)},
                 {"name", name},
                 {"title", title}};
}

}  // namespace velmara::mcp

// Builders of the library tool definitions. McpJson objects are sorted maps, so the key order of
// the serialised list follows from the keys alone.
#include "mcp/library_tool_definitions.h"

#include <string_view>

namespace velmara::mcp {
namespace {

McpJson read_only() {
  return McpJson{{"readOnlyHint", true}};
}

McpJson no_arguments() {
  return McpJson{{"properties", McpJson::object()}, {"type", "object"}};
}

McpJson typed(std::string_view type, std::string_view description) {
  return McpJson{{"description", description}, {"type", type}};
}

McpJson string_array(std::string_view description) {
  return McpJson{{"description", description}, {"items", {{"type", "string"}}}, {"type", "array"}};
}

McpJson definition(std::string_view name, std::string_view title, std::string_view description,
                   McpJson input_schema, McpJson annotations) {
  return McpJson{{"annotations", std::move(annotations)},
                 {"description", description},
                 {"inputSchema", std::move(input_schema)},
                 {"name", name},
                 {"title", title}};
}

}  // namespace

McpJson keep_order_rules_schema() {
  McpJson operators = McpJson::array({"Largest", "Smallest", "Contains", "DoesNotContain", "Is", "IsNot",
                                      "IsEmpty", "IsNotEmpty", "Interleaved", "SplitMono"});
  McpJson rule{
      {"properties",
       {{"column", typed("string", "A database column, as get_settings lists them")},
        {"operator", {{"enum", std::move(operators)}, {"type", "string"}}},
        {"variable", typed("string", "The text for Contains, DoesNotContain, Is, IsNot; empty otherwise")}}},
      {"required", McpJson::array({"column", "operator"})},
      {"type", "object"}};
  return McpJson{{"description", "Keep Order rules, most important first"},
                 {"items", std::move(rule)},
                 {"type", "array"}};
}

McpJson library_tool_definitions() {
  McpJson tools = McpJson::array();
  tools.push_back(
      definition("get_settings", "Settings",
                 "The open database, its columns, the match criteria, the current Keep Order, the rule "
                 "operators, and whether a search's results are ready to analyse. Start here.",
                 no_arguments(), read_only()));
  tools.push_back(definition(
      "library_profile", "Library profile",
      "How the open database is organised: record count; for key columns (or the ones you name) how full "
      "each is "
      "and its most common values; the drives and top folders with record counts. Use it to learn the "
      "library "
      "before asking the user questions.",
      McpJson{{"properties",
               {{"columns",
                 string_array("Columns to profile (default: common ones such as Library, Manufacturer, "
                              "SampleRate, BitDepth, plus the Keep Order's)")}}},
              {"type", "object"}},
      read_only()));
  tools.push_back(
      definition("results_summary", "Results summary",
                 "The results on screen: the search type, how many records are marked for removal, how "
                 "many rows the user has selected, counts by reason, and marked records by drive.",
                 no_arguments(), read_only()));
  tools.push_back(definition(
      "duplicate_differences", "What differs between copies",
      "Across the last Duplicates or Similarity search's groups: which columns differ between copies, and in "
      "what "
      "share of groups, with an example. Columns that differ are where new rules can make a difference.",
      McpJson{{"properties",
               {{"columns",
                 string_array("Extra database columns to compare (common ones are always included)")}}},
              {"type", "object"}},
      read_only()));
  tools.push_back(definition("preview_keep_order", "Preview a Keep Order",
                             "Dry run: re-rank the last search's duplicate groups with these rules, without "
                             "saving anything. Reports which "
                             "rule decided how many groups (rules that decide nothing here are still worth "
                             "keeping as safety nets), ties "
                             "(copies no rule tells apart, so the keeper is arbitrary), how many groups "
                             "would keep a different file than "
                             "the current Keep Order, removals by drive and folder, and sample groups with "
                             "the reason for each file.",
                             McpJson{{"properties", {{"rules", keep_order_rules_schema()}}},
                                     {"required", McpJson::array({"rules"})},
                                     {"type", "object"}},
                             read_only()));
  tools.push_back(definition(
      "get_groups", "Duplicate groups",
      "Duplicate groups from the last search, ranked with the given rules (default: the current Keep Order), "
      "filtered by deciding rule (\"Rule 2\", \"Tie\"), drive, path text, or only groups whose keeper "
      "differs from "
      "the current Keep Order. Each copy has its recid (Soundminer record ID), full path, whether it's kept, "
      "why, "
      "and its values for the rules' columns; after a Similar audio search, also similarity_to_kept (percent "
      "alike "
      "to the kept copy, 100 = identical).",
      McpJson{{"properties",
               {{"changed_only",
                 typed("boolean", "Only groups whose keeper differs from the current Keep Order")},
                {"decided_by",
                 typed("string", "\"Rule N\", \"Tie\", or another reason as preview_keep_order lists it")},
                {"drive", typed("string", "Only groups with a copy on this drive (name or path)")},
                {"limit", typed("integer", "Groups to return (default 10, at most 50)")},
                {"offset", {{"type", "integer"}}},
                {"path_contains", typed("string", "Only groups with a copy whose path contains this text")},
                {"rules", keep_order_rules_schema()}}},
              {"type", "object"}},
      read_only()));
  tools.push_back(definition(
      "propose_keep_order", "Propose a Keep Order",
      "Ask the user to adopt this Keep Order. Velmara shows its own dialog with the current and suggested "
      "rules "
      "and the preview numbers; nothing changes unless the user clicks Save there. Returns what the user "
      "chose: "
      "saved_and_updated (saved and the results re-ranked), saved, or declined.",
      McpJson{
          {"properties",
           {{"reason", typed("string", "One or two sentences for the user: what this order does and why")},
            {"rules", keep_order_rules_schema()}}},
          {"required", McpJson::array({"rules", "reason"})},
          {"type", "object"}},
      McpJson{{"destructiveHint", false}, {"readOnlyHint", false}}));
  return tools;
}

}  // namespace velmara::mcp

// The library tool definitions, written with the tools' one set of schema builders.
#include "mcp/library_tool_definitions.h"

#include "mcp/tool_schema.h"

namespace velmara::mcp {

// Returns a fresh value on each call, which is how the three tools that take rules each carry a
// full copy. A change here reaches preview_keep_order, get_groups and propose_keep_order together.
McpJson keep_order_rules_schema() {
  // Only column and operator are required: an operator such as Largest or IsEmpty has no text to
  // compare with, so variable may be left out.
  McpJson rule{
      {"properties",
       {{"column", typed_schema("string", "A database column, as get_settings lists them")},
        {"operator", choice_schema("", {"Largest", "Smallest", "Contains", "DoesNotContain", "Is", "IsNot",
                                        "IsEmpty", "IsNotEmpty", "Interleaved", "SplitMono"})},
        {"variable",
         typed_schema("string", "The text for Contains, DoesNotContain, Is, IsNot; empty otherwise")}}},
      {"required", McpJson::array({"column", "operator"})},
      {"type", "object"}};
  // The position in the array is the rule's rank, and "Rule 2" in the get_groups filter counts
  // along the same order, so a client must not sort the rules.
  McpJson schema = typed_schema("array", "Keep Order rules, most important first");
  schema["items"] = std::move(rule);
  return schema;
}

// The first text of each definition is the name a client sends back in tools/call, where
// handle_mcp_line hands it on to the tool layer, so renaming one here alone breaks its calls. The
// last two arguments are the properties and the required names. The descriptions tell the
// assistant what a tool does, so they have to change along with its behaviour.
McpJson library_tool_definitions() {
  McpJson tools = McpJson::array();
  tools.push_back(
      tool_definition("get_settings", "Settings", kReadOnly,
                      "The open database, its columns, the match criteria, the current Keep Order, the rule "
                      "operators, and whether a search's results are ready to analyse. Start here.",
                      {}, {}));
  // Named columns replace the default list rather than add to it. The list is optional, and a name
  // the table lacks does not fail the call: it comes back under not_in_this_database.
  tools.push_back(tool_definition(
      "library_profile", "Library profile", kReadOnly,
      "How the open database is organised: record count; for key columns (or the ones you name) how full "
      "each is "
      "and its most common values; the drives and top folders with record counts. Use it to learn the "
      "library "
      "before asking the user questions.",
      {{"columns", list_schema("string",
                               "Columns to profile (default: common ones such as Library, Manufacturer, "
                               "SampleRate, BitDepth, plus the Keep Order's)")}},
      {}));
  tools.push_back(
      tool_definition("results_summary", "Results summary", kReadOnly,
                      "The results on screen: the search type, how many records are marked for removal, how "
                      "many rows the user has selected, counts by reason, and marked records by drive.",
                      {}, {}));
  // Here the named columns are added to the common ones, unlike in library_profile, where they
  // take the place of the defaults.
  tools.push_back(tool_definition(
      "duplicate_differences", "What differs between copies", kReadOnly,
      "Across the last Duplicates or Similarity search's groups: which columns differ between copies, and in "
      "what "
      "share of groups, with an example. Columns that differ are where new rules can make a difference.",
      {{"columns",
        list_schema("string", "Extra database columns to compare (common ones are always included)")}},
      {}));
  // Rules are required because a dry run compares them with the current Keep Order; get_groups can
  // do without them and falls back to that order.
  tools.push_back(
      tool_definition("preview_keep_order", "Preview a Keep Order", kReadOnly,
                      "Dry run: re-rank the last search's duplicate groups with these rules, without "
                      "saving anything. Reports which "
                      "rule decided how many groups (rules that decide nothing here are still worth "
                      "keeping as safety nets), ties "
                      "(copies no rule tells apart, so the keeper is arbitrary), how many groups "
                      "would keep a different file than "
                      "the current Keep Order, removals by drive and folder, and sample groups with "
                      "the reason for each file.",
                      {{"rules", keep_order_rules_schema()}}, {"rules"}));
  // No argument is required, so an empty call is valid and uses the defaults the texts name. The
  // default of 10 and the maximum of 50 are given here only as description text, so the number
  // sent still has to be checked where the tool reads it. decided_by is free text rather than a
  // fixed choice, since the possible "Rule N" values depend on how many rules are given.
  tools.push_back(tool_definition(
      "get_groups", "Duplicate groups", kReadOnly,
      "Duplicate groups from the last search, ranked with the given rules (default: the current Keep Order), "
      "filtered by deciding rule (\"Rule 2\", \"Tie\"), drive, path text, or only groups whose keeper "
      "differs from "
      "the current Keep Order. Each copy has its recid (Soundminer record ID), full path, whether it's kept, "
      "why, "
      "and its values for the rules' columns; after a Similar audio search, also similarity_to_kept (percent "
      "alike "
      "to the kept copy, 100 = identical).",
      {{"changed_only",
        typed_schema("boolean", "Only groups whose keeper differs from the current Keep Order")},
       {"decided_by",
        typed_schema("string", "\"Rule N\", \"Tie\", or another reason as preview_keep_order lists it")},
       {"drive", typed_schema("string", "Only groups with a copy on this drive (name or path)")},
       {"limit", typed_schema("integer", "Groups to return (default 10, at most 50)")},
       {"offset", typed_schema("integer", "")},
       {"path_contains", typed_schema("string", "Only groups with a copy whose path contains this text")},
       {"rules", keep_order_rules_schema()}},
      {}));
  // The one definition marked kChanges, as its dialog can end in a saved Keep Order; the other six
  // are kReadOnly. Both arguments are required: the reason is written for the user, who decides on
  // the proposal.
  tools.push_back(tool_definition(
      "propose_keep_order", "Propose a Keep Order", kChanges,
      "Ask the user to adopt this Keep Order. Velmara shows its own dialog with the current and suggested "
      "rules "
      "and the preview numbers; nothing changes unless the user clicks Save there. Returns what the user "
      "chose: "
      "saved_and_updated (saved and the results re-ranked), saved, or declined.",
      {{"reason", typed_schema("string", "One or two sentences for the user: what this order does and why")},
       {"rules", keep_order_rules_schema()}},
      {"rules", "reason"}));
  return tools;
}

}  // namespace velmara::mcp

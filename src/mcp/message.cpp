// One received line to at most one answer. Answers are built as sorted JSON objects, so they
// read id, jsonrpc, result (or error, id, jsonrpc) on the wire.
#include "mcp/message.h"

#include "commands/version.h"
#include "mcp/app_tools.h"
#include "mcp/tools.h"

namespace velmara::mcp {

namespace {

// Turns received text into JSON-RPC requests and builds the answers to them. Text is parsed by
// parse_mcp_line, which bounds nesting before the parser runs, and read_request then separates
// messages with an id from those that get no answer. dispatch_mcp_method answers the fixed methods
// from the constants here and the two tool definition lists, and returns nothing for the rest, so
// its caller decides between a tool call and method_not_found_message. The answers are built by
// jsonrpc_result or jsonrpc_error, which put the request's id back unchanged, and dump_compact
// makes them text.
constexpr std::string_view kInstructions =
    "Velmara finds and removes duplicate records in Soundminer sound-effects databases: in each group of "
    "duplicates it keeps one file, chosen by the user's Keep Order (\"preservation priority\"), rules "
    "applied "
    "top to bottom where the first rule that tells two copies apart decides; before the rules, a copy "
    "flagged "
    "by another check, a numbered copy or a copy under a changed name, or an AudioSuite copy always loses.\n"
    "\n"
    "To build a Keep Order: learn the library (library_profile), see what actually differs between copies "
    "(duplicate_differences), try rules with preview_keep_order (a dry run that saves nothing) and show the "
    "user sample groups, then call propose_keep_order, which asks the user inside Velmara; only the user can "
    "approve, so never claim a change was made unless the tool says so; if a tool call times out while the "
    "user is answering a dialog, check get_settings afterwards, because the user's click still counts.\n"
    "Conventions users rely on:\n"
    "- Build on the user's existing rules: a rule that decides nothing in one search is a safety net for "
    "other databases (for example a rule on a column that is currently a match criterion); it stays unless "
    "the user asks.\n"
    "- Keep ScannedDate last: users build curated databases by scanning their keepers in first, so the "
    "earliest scan is the chosen copy.\n"
    "- Protect mid-side (MS) recordings by preferring the MS copy to its L/R version: MS files show up as "
    "ChannelLayout \"M/S\", ixmlTrackLayout \"M (1),S (2)\" or a folder named MS (Pathname contains "
    "\"/MS\"); "
    "the default rules have these just before ScannedDate; check the library's own markings and suggest "
    "rules for others.\n"
    "- Files on drives that aren't connected cannot be examined and stay unless the user says the drive is "
    "gone for good.\n"
    "\n"
    "The other tools cover the whole of Velmara: find and open databases, run any search type, read and "
    "check results, find and replace metadata, compare against another database or folders, offer the "
    "Velmara 1.x data cleanup, read the documentation with help, change the theme or keyboard shortcuts; "
    "nothing pops up while you drive, so decide dialog answers up front with each tool's options (for "
    "example run_search's offline_files); the one thing you can't do is process: removing records, deleting "
    "files and writing metadata happen only in Velmara's Process window, which open_process_window opens "
    "for the user to review and confirm.\n"
    "Velmara need not be running: any tool except help opens it in the background; open_app brings it to "
    "the front and quit_app closes it when the user is done.\n"
    "\n"
    "Record ids (recid) are Soundminer record IDs and paths are full file paths: when Soundminer's own MCP "
    "server is also connected, double-check results with its tools (get_records or get_metadata for a "
    "record's full metadata, after checking with get_current_database that Soundminer has the same database "
    "open; play to audition a keeper against a removal; find_similar or quick_search for near-duplicates "
    "Velmara's settings missed), and do so when the user asks to verify a group.\n"
    "Soundminer accepts only one MCP connection at once, and this build of Velmara does not share it: "
    "Connect AI Assistant leaves the Soundminer entry of the assistant's settings as it is, so once you have "
    "used Soundminer's tools you hold the connection until your own app quits, and Velmara's menu items for "
    "adding to or setting Soundminer's RAM database show \"Soundminer Is In Use\"; then send results to "
    "Soundminer yourself: take the paths from get_results (selected: true for the rows the user selected) "
    "or get_groups, call Soundminer's add_to_ram_database (with clear_first only when the user wants to "
    "replace what is in the RAM database), then switch_database to the RAM database and search_audio with "
    "an empty query so Soundminer shows them.";

// Sent by prompts/get as if the user had typed it. Tools are named here, as in kInstructions, in
// plain text that no compiler checks, so renaming a tool means changing both texts as well.
// Adjacent literals join without a separator, so each piece carries its own space or \n at the
// end.
constexpr std::string_view kPromptText =
    "Help me build my Keep Order in Velmara.\n"
    "1. Call get_settings and library_profile to see how my library is organised, and run a Duplicates "
    "search (run_search) if there are no search results yet.\n"
    "2. Call duplicate_differences to see what actually differs between the duplicate copies.\n"
    "3. Check for mid-side recordings (library_profile on ChannelLayout and ixmlTrackLayout, folders named "
    "MS) so that MS copies win over L/R.\n"
    "4. Ask me a few short questions based on what you found (for example which drive holds the masters, "
    "unedited or edited versions, higher sample rates, files with fuller metadata).\n"
    "5. Starting from my current rules, work out changes and try them with preview_keep_order, showing me "
    "sample groups where the keeper changes and pointing out ties; keep my existing rules unless I ask to "
    "remove them (rules that decide nothing here are safety nets).\n"
    "6. If Soundminer's MCP is connected, audition a few keepers against their removals to double-check.\n"
    "7. Refine until I'm happy, then call propose_keep_order so I can approve it in Velmara.";

// Both listed by prompts/list and compared in prompts/get, so a client can send back exactly the
// name it was given.
constexpr std::string_view kPromptName = "build_keep_order";
constexpr std::string_view kPromptTitle = "Build my Keep Order";

// The client's protocolVersion is echoed whatever string it is, without comparing it to a list: a
// request with "9" is answered "9". Params that are no object, or a version that is not text,
// leave kDefaultProtocolVersion in place instead of failing the handshake.
McpJson server_description(const McpJson& params) {
  McpJson version = std::string(kDefaultProtocolVersion);
  if (params.is_object()) {
    auto found = params.find("protocolVersion");
    if (found != params.end() && found->is_string()) version = *found;
  }
  // The empty capabilities need McpJson::object(), since plain empty braces would become null, not
  // {}.
  return McpJson{
      {"capabilities", {{"prompts", McpJson::object()}, {"tools", McpJson::object()}}},
      {"instructions", std::string(kInstructions)},
      {"protocolVersion", std::move(version)},
      {"serverInfo",
       {{"name", "velmara"}, {"title", "Velmara"}, {"version", std::string(commands::kPackageVersion)}}},
  };
}

McpJson tool_list() {
  McpJson tools = library_tool_definitions();
  // Library tools come first and the application's are appended to the same array, with no check
  // for a name that occurs in both. push_back needs an array on the left and throws on an object.
  for (auto& definition : app_tool_definitions()) tools.push_back(std::move(definition));
  return McpJson{{"tools", std::move(tools)}};
}

}  // namespace

// One pass with constant memory and no recursion, so hostile depth costs nothing here. For
// {"a":[1,{"b":"[["}]} it returns 3, because the brackets inside the string are skipped. Kinds of
// bracket are not matched and broken JSON still gives a number; judging validity is left to the
// parser.
int json_nesting_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash shields exactly one following character, so \" does not end the string, while
      // in \\" the second backslash is used up and the quote does end it.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // A stray closer is ignored at depth 0. If it counted below zero, "]][[" would come out as 0
      // instead of 2 and later openers would be undercounted.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

tl::expected<McpJson, std::string> parse_mcp_line(std::string_view line) {
  // Must come before parsing, so that no deep value is ever built: copying or dumping one recurses
  // and could exhaust the stack. Exactly kMaxNesting levels still pass; 257 are refused.
  if (json_nesting_depth(line) > kMaxNesting)
    return tl::unexpected("nested deeper than " + std::to_string(kMaxNesting) + " levels");
  // With exceptions turned off a bad line gives a discarded value, so good lines pay for one parse
  // only. A bad line is parsed a second time below, purely to obtain the exception's text.
  McpJson value = McpJson::parse(line, nullptr, false);
  if (!value.is_discarded()) return value;
  // The reader's own description of the fault, without its type prefix.
  try {
    [[maybe_unused]] const McpJson reparsed = McpJson::parse(line);
  } catch (const McpJson::exception& error) {  // parse_error, or out_of_range for a number
    std::string what = error.what();
    // Cuts a prefix such as "[json.exception.parse_error.101] " by going two characters past the
    // first "] ". The check that the text starts with "[json.exception" keeps a "] " inside some
    // other message from being taken for the end of a prefix.
    if (auto at = what.find("] "); at != std::string::npos && what.rfind("[json.exception", 0) == 0)
      return tl::unexpected(what.substr(at + 2));
    return tl::unexpected(what);
  }
  return tl::unexpected(std::string("invalid JSON"));
}

std::string dump_compact(const McpJson& value) {
  // Indent -1 puts everything on one line, and line breaks within strings are written as \n, so
  // the result can be sent in a protocol of one message per line. The replace handler matters
  // because the default one throws on invalid UTF-8.
  return value.dump(-1, ' ', false, McpJson::error_handler_t::replace);
}

std::optional<McpRequest> read_request(const McpJson& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  // Only a missing id makes a notification. An explicit "id": null counts as present and yields a
  // request.
  if (id == message.end()) return std::nullopt;
  McpRequest request{*id, {}, McpJson::object()};
  auto method = message.find("method");
  if (method != message.end() && method->is_string()) request.method = method->get<std::string>();
  auto params = message.find("params");
  // Taken over in any type, including null or an array, so whoever reads params must check
  // is_object first, as the helpers below do.
  if (params != message.end()) request.params = *params;
  return request;
}

std::string tool_call_name(const McpJson& params) {
  if (!params.is_object()) return {};
  auto name = params.find("name");
  // The type is tested before get, which would throw on a number. Absent and wrongly typed names
  // both become empty.
  return name != params.end() && name->is_string() ? name->get<std::string>() : std::string();
}

McpJson tool_call_arguments(const McpJson& params) {
  if (!params.is_object()) return McpJson::object();
  auto arguments = params.find("arguments");
  // Only absence gives the empty object; arguments of another type, such as null or a list, are
  // passed on as they are.
  return arguments != params.end() ? *arguments : McpJson::object();
}

McpJson jsonrpc_result(const McpJson& id, McpJson result) {
  return McpJson{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

McpJson jsonrpc_error(const McpJson& id, int code, std::string_view message) {
  return McpJson{
      {"error", {{"code", code}, {"message", std::string(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

McpJson parse_error_message(std::string_view description) {
  // The id is null because a line that could not be parsed has no id to read.
  return jsonrpc_error(nullptr, kParseError, "Parse error: " + std::string(description));
}

McpJson method_not_found_message(const McpJson& id, std::string_view method) {
  return jsonrpc_error(id, kMethodNotFound, "Method not found: " + std::string(method));
}

// A failed tool still travels as a JSON-RPC result, not as an error object, so the assistant
// receives the text and can react to it. The value becomes a string within the message: its
// indented line breaks are escaped when the whole message is dumped and do not split the line.
McpJson tool_result_message(const McpJson& id, const ToolOutcome& outcome) {
  std::string text =
      outcome ? outcome->dump(2, ' ', false, McpJson::error_handler_t::replace) : outcome.error();
  McpJson content = McpJson::array({McpJson{{"text", std::move(text)}, {"type", "text"}}});
  return jsonrpc_result(id, McpJson{{"content", std::move(content)}, {"isError", !outcome.has_value()}});
}

// Method names are compared exactly, case included. Only initialize and prompts/get look at
// params, so the other methods accept anything there.
std::optional<McpJson> dispatch_mcp_method(const McpJson& id, std::string_view method,
                                           const McpJson& params) {
  if (method == "ping") return jsonrpc_result(id, McpJson::object());
  if (method == "initialize") return jsonrpc_result(id, server_description(params));
  if (method == "tools/list") return jsonrpc_result(id, tool_list());
  if (method == "prompts/list") {
    McpJson prompt{
        {"description", "A guided session to build a Keep Order that keeps the files you'd keep yourself"},
        {"name", std::string(kPromptName)},
        {"title", std::string(kPromptTitle)}};
    return jsonrpc_result(id, McpJson{{"prompts", McpJson::array({std::move(prompt)})}});
  }
  if (method == "prompts/get") {
    std::string name = tool_call_name(params);
    // A missing or non-text name arrives here as empty and is refused like an unknown one. Any
    // arguments sent with the prompt are ignored.
    if (name != kPromptName) return jsonrpc_error(id, kInvalidParams, "No prompt named " + name);
    McpJson message{{"content", {{"text", std::string(kPromptText)}, {"type", "text"}}}, {"role", "user"}};
    return jsonrpc_result(id, McpJson{{"description", std::string(kPromptTitle)},
                                      {"messages", McpJson::array({std::move(message)})}});
  }
  // Answered with an empty list, although initialize announces only prompts and tools, so a client
  // that asks anyway gets no error.
  if (method == "resources/list") return jsonrpc_result(id, McpJson{{"resources", McpJson::array()}});
  return std::nullopt;
}

// The view refers to a constant with static storage and stays valid for the life of the process.
std::string_view server_instructions() {
  return kInstructions;
}

std::string_view build_keep_order_prompt_text() {
  return kPromptText;
}

}  // namespace velmara::mcp

// call_app_tool: the routing of the app-control tools to the page or the back end.
#include "mcp/app_tools.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "sources/database.h"
#include "mcp/app_control.h"
#include "mcp/database_comparison.h"
#include "mcp/database_listing.h"
#include "mcp/help.h"
#include "mcp/tool_arguments.h"

namespace velmara::mcp {
namespace {

using std::chrono::seconds;

// What the page receives: kArguments forwards the call's arguments unchanged, kEmpty sends an
// empty object and drops whatever the caller passed.
enum class Payload { kArguments, kEmpty };

// One tool that the page answers. The four routes with 50 seconds are the ones
// still_running_answer has a reply for; a new route with slow work needs an entry there too, or
// its late reply stays an error.
struct PageRoute {
  std::string_view name;
  Payload payload;
  seconds timeout;
};

// `open_database` builds its own payload; the back-end tools are not listed.
constexpr std::array kPageRoutes{
    PageRoute{"run_search", Payload::kArguments, seconds(50)},
    PageRoute{"search_progress", Payload::kEmpty, seconds(30)},
    PageRoute{"get_results", Payload::kArguments, seconds(30)},
    PageRoute{"set_checked", Payload::kArguments, seconds(30)},
    PageRoute{"always_safe", Payload::kArguments, seconds(30)},
    PageRoute{"update_results", Payload::kArguments, seconds(50)},
    PageRoute{"set_match_criteria", Payload::kArguments, seconds(30)},
    PageRoute{"metadata_find", Payload::kArguments, seconds(50)},
    PageRoute{"metadata_prepare_replace", Payload::kArguments, seconds(30)},
    PageRoute{"open_process_window", Payload::kEmpty, seconds(30)},
    PageRoute{"offer_1x_cleanup", Payload::kArguments, seconds(50)},
    PageRoute{"get_theme", Payload::kEmpty, seconds(30)},
    PageRoute{"set_theme", Payload::kArguments, seconds(30)},
    PageRoute{"list_shortcuts", Payload::kEmpty, seconds(30)},
    PageRoute{"set_shortcuts", Payload::kArguments, seconds(30)},
};

// Longer than the timeouts in kPageRoutes. open_database does not pass through page_outcome, so a
// reply later than this reaches the caller as the error it is.
constexpr seconds kOpenDatabaseTimeout(120);

// Turns a late reply into a normal answer that says what to do next. Null means the tool has no
// such answer, and page_outcome then keeps the error.
McpJson still_running_answer(std::string_view name) {
  if (name == "run_search")
    return McpJson{{"finished", false},
                   {"note",
                    "The search is still running in Velmara. Check search_progress every so often; when "
                    "running is false, call results_summary."},
                   {"still_running", true}};
  if (name == "update_results")
    return McpJson{{"note",
                    "Still updating the results in Velmara. Check search_progress (updating_results) every "
                    "so often; when it's false, call results_summary."},
                   {"still_running", true},
                   {"updated", false}};
  if (name == "metadata_find")
    return McpJson{
        {"finished", false}, {"note", "Check search_progress, then get_results."}, {"still_running", true}};
  if (name == "offer_1x_cleanup")
    return McpJson{{"note", "The cleanup dialog is open in Velmara; ask the user to answer it."},
                   {"offered", true},
                   {"waiting_for_user", true}};
  return nullptr;
}

// Checks the path before asking the page, so a wrong one fails at once. The error_code overloads
// report file system trouble through their result instead of throwing.
boost::asio::awaitable<ToolOutcome> open_database(const McpApp& app, const McpJson& arguments) {
  std::string path = string_argument(arguments, "path").value_or("");
  std::error_code failed;
  if (path.empty() || !std::filesystem::is_regular_file(path, failed))
    co_return tl::unexpected(fmt::format("No database file at {}", path));
  // A relative path names the file from this process's folder, which the page does not know:
  // it goes on absolute, so the recent list names the file wherever it is read.
  if (std::filesystem::path(path).is_relative()) {
    // With the process in /data, "sub/../a.sqlite" becomes "/data/a.sqlite". If absolute fails,
    // the path goes on as it was given.
    auto absolute = std::filesystem::absolute(path, failed);
    if (!failed) path = absolute.lexically_normal().string();
  }
  McpGuiRequest request{std::string("open_database"), McpJson::object(), kOpenDatabaseTimeout, &app};
  request.payload["url"] = sources::sqlite_url(path);
  co_return co_await mcp_gui_request(std::move(request));
}

}  // namespace

// Looks the name up in kPageRoutes; nullopt means it has no entry. The request holds the address
// of app, so app has to outlive it.
std::optional<McpGuiRequest> page_request(const McpApp& app, std::string_view name,
                                          const McpJson& arguments) {
  for (const PageRoute& route : kPageRoutes) {
    if (route.name != name) continue;
    return McpGuiRequest{std::string(name),
                         route.payload == Payload::kArguments ? arguments : McpJson::object(), route.timeout,
                         &app};
  }
  return std::nullopt;
}

// Only a late failure can change: run_search's becomes an answer with finished false, while
// get_results has no such answer and keeps its error. Successes and other errors pass through as
// they are.
ToolOutcome page_outcome(std::string_view name, GuiReply outcome) {
  if (!outcome && outcome.late) {
    McpJson answer = still_running_answer(name);
    if (!answer.is_null()) return answer;
  }
  return outcome;
}

// Tools with their own function are tested by name first; the rest go through kPageRoutes. An
// empty optional means the name is not one of these tools, which differs from an outcome holding
// an error: there the tool was found and failed.
boost::asio::awaitable<std::optional<ToolOutcome>> call_app_tool(const McpApp& app, const std::string& name,
                                                                 const McpJson& arguments) {
  if (name == "open_database") co_return co_await open_database(app, arguments);
  if (name == "list_databases") co_return co_await list_databases(app, arguments);
  if (name == "compare_databases") co_return co_await compare_databases(app, arguments);
  if (name == "cancel_search") co_return co_await cancel_search(app);
  if (name == "open_app") co_return open_app(app);
  if (name == "quit_app") co_return co_await quit_app(app);
  if (name == "help") {
    std::optional<std::string> topic = help_topic(arguments);
    // The view points into topic, which therefore has to stay alive during the call to help.
    co_return help(topic ? std::optional<std::string_view>(*topic) : std::nullopt);
  }
  std::optional<McpGuiRequest> request = page_request(app, name, arguments);
  if (!request) co_return std::nullopt;
  co_return page_outcome(name, co_await mcp_gui_request(std::move(*request)));
}

}  // namespace velmara::mcp

// call_tool: app-control tools, then the seven library tools by exact name, then the refusal.
// get_settings and results_summary live here; each other library tool has its own file.
#include "mcp/tools.h"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "mcp/app_tools.h"
#include "mcp/copy_differences.h"
#include "mcp/gui_request.h"
#include "mcp/keep_order_preview.h"
#include "mcp/library_profile.h"
#include "mcp/tool_context.h"
#include "text/utf8.h"

namespace velmara::mcp {
namespace {

using namespace std::chrono_literals;

// Sent to the client as it stands. No code here acts on it, so the wording has to be kept in step
// by hand with the checks it describes.
constexpr std::string_view kAlwaysFirst =
    "Before the Keep Order: a copy flagged by another check loses, then a numbered or renamed copy, then an "
    "AudioSuite copy (its name contains an AudioSuite tag).";
// The adjacent literals are joined into one text, so the space at the end of a piece is needed to
// keep words apart.
constexpr std::string_view kSettingsNote =
    "Pathname is the folder path in Soundminer; Filename the file name. Folder searches (no database) fill "
    "in only "
    "Pathname, Filename, FilePath, Duration, Channels, BitDepth, SampleRate, Description and BWDate (WAV "
    "only): "
    "rules on other columns tie there and pass to the next rule.";

// Written out by hand rather than derived from the operators, so a new operator needs its own
// entry here. Each inner pair starts with a string, which makes nlohmann build an object and not
// an array of arrays.
McpJson operator_descriptions() {
  return McpJson{{"Contains", "Prefer copies whose value contains the text (case-insensitive)"},
                 {"DoesNotContain", "Prefer copies whose value doesn't contain the text"},
                 {"Interleaved",
                  "Column Channels only: prefer an interleaved file over a split set (Name.L.wav + "
                  "Name.R.wav played as one "
                  "sound); reads \"Channels are interleaved\""},
                 {"Is", "Prefer copies whose value is exactly the text (case-insensitive)"},
                 {"IsEmpty", "Prefer copies with an empty value"},
                 {"IsNot", "Prefer copies whose value isn't the text"},
                 {"IsNotEmpty", "Prefer copies with a value"},
                 {"Largest", "Prefer the largest value (numbers, dates, durations)"},
                 {"Smallest", "Prefer the smallest value"},
                 {"SplitMono",
                  "Column Channels only: prefer a split set over an interleaved file; reads \"Channels are "
                  "split mono\""}};
}

McpJson last_search_object(const LastSearch& last) {
  const auto [type, groups] = std::visit(
      [](const auto& outcome) -> std::pair<std::string_view, std::size_t> {
        using T = std::decay_t<decltype(outcome)>;
        // The visitor receives a const reference, so the type is decayed before it is compared. An
        // outcome that is neither of the two kinds, NoGroups among them, is reported as "other"
        // with 0 groups.
        if constexpr (std::is_same_v<T, search::DuplicateSnapshot>)
          return {"Duplicates", outcome.groups.size()};
        else if constexpr (std::is_same_v<T, search::AudioGroups>)
          return {"Similarity", outcome.groups.size()};
        else
          return {"other", 0};
      },
      last.outcome);
  // A search that stored no columns is what counts as a folder search here.
  return McpJson{{"duplicate_groups", groups}, {"folder_search", !last.columns.has_value()}, {"type", type}};
}

// Null stands in for a key the page left out, so the answer of get_settings has the same keys
// whatever the page sent.
McpJson page_value(const McpJson& answer, std::string_view key) {
  if (!answer.is_object()) return McpJson();
  auto found = answer.find(key);
  return found == answer.end() ? McpJson() : *found;
}

// Hands on the page's reply or error unchanged, without touching the database or the stored
// search.
boost::asio::awaitable<ToolOutcome> results_summary(const McpApp& app) {
  McpGuiRequest request{"results_summary", McpJson::object(), 20s, &app};
  co_return co_await mcp_gui_request(std::move(request));
}

}  // namespace

// Asks the page first and gives up with its error before AppState is locked. The page's settings
// and the state are therefore read at two moments, and a change between them can show in one but
// not the other.
boost::asio::awaitable<ToolOutcome> get_settings(const McpApp& app) {
  McpGuiRequest request{"settings", McpJson::object(), 20s, &app};
  GuiReply page = co_await mcp_gui_request(std::move(request));
  if (!page) co_return tl::unexpected(page.error());
  ToolState state = co_await tool_state(app);
  // Without an open database this stays null and the column list stays an empty array, which is
  // how a client sees that nothing is open.
  McpJson database;
  McpJson columns = McpJson::array();
  if (state.database) {
    // SQLite does not guarantee valid UTF-8, and nlohmann by default throws when it serialises a
    // string that is not, so names are repaired before they enter the JSON.
    database = text::utf8_lossy(state.database->name);
    // The capture by reference holds because `state` lives in this coroutine's frame, which waits
    // for the read to finish. The read goes to the blocking pool since a slow or locked database
    // would otherwise hold up the thread that runs the coroutines.
    auto read = [&state]() { return metadata_columns(*state.database); };
    auto names = co_await on_blocking_pool(app.blocking, read);
    // A failed read fails the whole answer; an empty list would look like a database without
    // columns.
    if (!names) co_return tl::unexpected(names.error());
    for (const auto& name : *names) columns.push_back(text::utf8_lossy(name));
  }
  co_return McpJson{{"always_first", kAlwaysFirst},
                    {"audiosuite_tags", page_value(*page, "tags")},
                    {"database", std::move(database)},
                    {"database_columns", std::move(columns)},
                    {"ignore_filetype", page_value(*page, "ignore_filetype")},
                    {"keep_order", page_value(*page, "preservation_order")},
                    {"last_search", state.last_search ? last_search_object(*state.last_search) : McpJson()},
                    {"match_criteria", page_value(*page, "match_criteria")},
                    {"note", kSettingsNote},
                    {"operators", operator_descriptions()}};
}

// `name` and `arguments` are taken by value so that they live in this frame across every wait; the
// library tools receive `arguments` by reference from here.
boost::asio::awaitable<ToolOutcome> call_tool(const McpApp& app, std::string name, McpJson arguments) {
  std::optional<ToolOutcome> answered = co_await call_app_tool(app, name, arguments);
  // The outer optional says whether the name was an app-control tool, the outcome inside whether
  // it succeeded. A failed app tool thus ends here with its error, and only an empty optional goes
  // on to the library names.
  if (answered) co_return std::move(*answered);
  // One co_await per statement: GCC 12 mis-destroys the temporaries of a co_await inside ?:.
  if (name == "get_settings") co_return co_await get_settings(app);
  if (name == "library_profile") co_return co_await library_profile(app, arguments);
  if (name == "results_summary") co_return co_await results_summary(app);
  if (name == "duplicate_differences") co_return co_await duplicate_differences(app, arguments);
  if (name == "preview_keep_order") co_return co_await preview_keep_order(app, arguments);
  if (name == "get_groups") co_return co_await get_groups(app, arguments);
  if (name == "propose_keep_order") co_return co_await propose_keep_order(app, arguments);
  co_return tl::unexpected(fmt::format("No tool named {}", name));
}

}  // namespace velmara::mcp

// The library tools through call_tool over a real search: a generated Soundminer database is
// opened and searched with the page's commands, and a scripted page answers the window requests
// by kind. Every failure is a tool outcome carrying its exact text.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "commands/router.h"
#include "commands/search_commands.h"
#include "core/flags.h"
#include "mcp/gui_request.h"
#include "mcp/keep_order_preview.h"
#include "mcp/library_profile.h"
#include "mcp/tool_context.h"
#include "mcp/tools.h"
#include "support/recording_event_sink.h"
#include "support/reply_value.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::mcp {
namespace {

// Written out in full, so that the tests pin the exact wording a caller sees.
constexpr std::string_view kNoGroupsYet =
    "No duplicate groups to work with: run a Duplicates or Similarity "
    "search in Velmara first (and search again after processing records).";
constexpr std::string_view kWindowLate = "Velmara's window didn't answer in time";

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::SoundminerRow;

// Commands and tools work on one shared state: command() opens and searches as the page would, and
// tool() then reads what the search left there. Window requests go to a scripted page that looks
// up its reply by kind in page_. No thread runs serial_, so a command sent to that executor would
// never answer and command() would block.
class LibraryTools : public ::testing::Test {
 protected:
  LibraryTools() {
    auto table = std::make_shared<commands::CommandTable>();
    commands::register_search_commands(*table);
    auto context = std::make_shared<commands::CommandContext>();
    context->events = &events_;
    context->state = std::make_shared<commands::SharedAppState>();
    context->runtime = runtime_.get_executor();
    context->blocking = blocking_.get_executor();
    router_.emplace(table, context, serial_.get_executor(), runtime_.get_executor());
    app_.runtime = runtime_.get_executor();
    app_.blocking = blocking_.get_executor();
    // The tools get the very state the commands write to. With a state of their own they would
    // never see an open database or a search.
    app_.state = context->state;
    // Plays the window. It is called from the runtime threads, so the request list and the
    // scripted replies are used under the mutex.
    app_.emit_to = [this](std::string_view, std::string_view event, const Json& request) -> Result<void> {
      EXPECT_EQ(event, "mcp-request");
      std::lock_guard lock(mutex_);
      const std::string kind = request["kind"].get<std::string>();
      requests_.push_back(McpJson(request));
      auto answer = page_.find(kind);
      GuiReply reply =
          answer != page_.end() ? answer->second : tl::unexpected("Error: Unknown request: " + kind);
      // Posting hands the reply to the runtime instead of delivering it inside this call, so the
      // request is not answered from within its own send.
      asio::post(runtime_,
                 [id = request["id"].get<std::uint64_t>(), reply] { deliver_gui_reply(id, reply); });
      return {};
    };
    // The default answer has an empty Keep Order and one tag. Tests that need other settings
    // replace it through answer().
    page_["settings"] = McpJson::parse(R"({"match_criteria": ["Filename"], "ignore_filetype": false,
      "preservation_order": [], "tags": ["RX"]})");
    // Requests wait for this flag, so without it the first tool that asks the window would hang
    // until its time limit.
    core::window_ready = true;
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { runtime_.run(); });
  }
  // Letting go of the work guard allows run() to return once the queued work is done. The threads
  // are joined before the blocking pool, since a tool still running on them may hand it work.
  ~LibraryTools() override {
    work_.reset();
    for (auto& t : threads_) t.join();
    blocking_.join();
  }

  // Sends a command through the router and blocks until its callback has run. The promise is
  // shared because the callback may have to be copied, which a promise can't be.
  Result<Json> command(std::string name, Json payload) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    router_->invoke({std::move(name), std::move(payload)}, [promise](Result<core::Reply> reply) {
      promise->set_value(test_support::reply_value(std::move(reply)));
    });
    return future.get();
  }
  // Runs a tool on the runtime threads and blocks the calling thread until it ends. Calling it
  // from a runtime thread would take away one of the threads that must do the work.
  ToolOutcome tool(std::string name, McpJson arguments = McpJson::object()) {
    return asio::co_spawn(runtime_, call_tool(app_, std::move(name), std::move(arguments)), asio::use_future)
        .get();
  }
  // The reply stays in force for every later request of this kind until it is replaced.
  void answer(const std::string& kind, GuiReply reply) {
    std::lock_guard lock(mutex_);
    page_[kind] = std::move(reply);
  }
  // Returns copies in the order the requests arrived, so back() is the latest one.
  std::vector<McpJson> requests_of(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::vector<McpJson> found;
    for (const auto& r : requests_)
      if (r["kind"] == kind) found.push_back(r);
    return found;
  }

  // Creates a real file, since the search also looks for invalid paths and a copy that is missing
  // on disk would be judged differently.
  std::string file(const std::string& name) {
    const auto path = temp_.path() / "sfx" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path.string();
  }
  // A failed ASSERT leaves only this helper, not the test that called it. The test goes on, so the
  // first failure reported is the one to read.
  void open(const test_support::SoundminerDatabase& db) {
    auto opened = command("open_db", {{"url", db.url()}, {"isCompare", false}});
    ASSERT_TRUE(opened) << opened.error().message;
  }
  // Runs the Basic and invalid path checks only. `match` says which columns make records
  // duplicates and `rules` is the Keep Order the search runs with, empty unless a test gives one.
  void search(Json rules = Json::array(), Json match = Json::array({"Filename"})) {
    Json enabled = Json::parse(R"({"basic": true, "invalidpath": true, "filename": false, "filetags": false,
      "audiosuite": false, "waveform": false, "duration": false, "min_dur": 0, "dbcompare": false,
      "compare_db": "", "dual_mono": false})");
    Json pref = Json::parse(R"({"columns": [], "ignore_filetype": false, "tags": [], "autoselects": [],
      "waveform_search_type": "Exact", "fetch_waveforms": false, "similarity_threshold": 80, "batch_size": 100,
      "safe_folders": [], "safe_playlists": false})");
    pref["match_criteria"] = std::move(match);
    pref["preservation_order"] = std::move(rules);
    auto found = command("search", {{"enabled", enabled}, {"pref", pref}});
    ASSERT_TRUE(found) << found.error().message;
  }
  // Three pairs of copies in folders a/ and b/: the b/ copy of Door has 96 kHz, Wind's copies
  // differ in Library only by letter case, Rain's copies are equal but for their folder.
  void three_groups(test_support::SoundminerDatabase& db) {
    // Both folders get the same three file names, so matching on Filename yields three pairs. All
    // records of a/ are added before those of b/.
    for (const char* folder : {"a", "b"}) {
      const bool b = std::string(folder) == "b";
      SoundminerRow door;
      door.filepath = file(std::string(folder) + "/Door.wav");
      door.samplerate = std::int64_t{b ? 96000 : 48000};
      door.columns = {{"Library", std::string("Pro")}, {"Show", std::string(folder)}};
      db.add(door);
      SoundminerRow wind;
      wind.filepath = file(std::string(folder) + "/Wind.wav");
      wind.columns = {{"Library", std::string(b ? "pro" : "Pro")}};
      db.add(wind);
      SoundminerRow rain;
      rain.filepath = file(std::string(folder) + "/Rain.wav");
      db.add(rain);
    }
  }

  // Members are destroyed in reverse order, so the directory outlives the router, the app and
  // whatever files they still hold open.
  test_support::TempDir temp_;
  test_support::RecordingEventSink events_;
  asio::io_context serial_;
  asio::io_context runtime_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{runtime_.get_executor()};
  asio::thread_pool blocking_{2};
  std::vector<std::thread> threads_;
  std::optional<commands::Router> router_;
  McpApp app_;
  std::mutex mutex_;
  std::map<std::string, GuiReply> page_;
  std::vector<McpJson> requests_;
};

TEST_F(LibraryTools, BeforeAnySearchTheGroupToolsFailAndTheOthersAnswer) {
  // Tool names are matched with their case, and an unknown name is an ordinary tool error.
  EXPECT_EQ(tool("Get_settings").error(), "No tool named Get_settings");
  EXPECT_EQ(tool("library_profile").error(), "No database is open in Velmara");
  // The arguments are an array here, not an object. A tool that needs none must still answer.
  const McpJson settings = *tool("get_settings", McpJson::array({1}));
  EXPECT_TRUE(settings["database"].is_null());
  EXPECT_EQ(settings["database_columns"], McpJson::array());
  EXPECT_TRUE(settings["last_search"].is_null());
  EXPECT_EQ(settings["audiosuite_tags"], McpJson::array({"RX"}));
  EXPECT_EQ(settings["keep_order"], McpJson::array());
  EXPECT_EQ(settings["operators"].size(), 10u);

  for (const char* name : {"duplicate_differences", "preview_keep_order", "get_groups"})
    EXPECT_EQ(tool(name).error(), kNoGroupsYet) << name;

  // The window's own answers and failures pass unchanged.
  answer("results_summary",
         McpJson{{"results", false}, {"note", "No results on screen: run a search in Velmara first."}});
  EXPECT_EQ(tool("results_summary", McpJson("ignored"))->dump(),
            R"({"note":"No results on screen: run a search in Velmara first.","results":false})");
  // get_settings needs the page's settings, so a late window fails the whole tool instead of
  // giving half an answer.
  answer("settings", late_gui_reply());
  EXPECT_EQ(tool("get_settings").error(), kWindowLate);

  // A proposal without a search still asks the user, without numbers.
  answer("propose_keep_order", McpJson("declined"));
  const McpJson rules = McpJson::parse(R"([{"column": "Library", "operator": "Largest"}])");
  // No database is open, so the column can't be checked and the proposal goes through. The number
  // given as reason is not text and is sent as an empty string.
  EXPECT_EQ(tool("propose_keep_order", {{"rules", rules}, {"reason", 5}})->dump(),
            R"({"choice":"declined","saved":false})");
  const McpJson sent = requests_of("propose_keep_order").back()["payload"];
  // The page gets rules in one complete form: the missing variable is filled in as an empty
  // string. The summary is null because there are no groups to count.
  EXPECT_EQ(
      sent.dump(),
      R"({"reason":"","rules":[{"column":"Library","operator":"Largest","variable":""}],"summary":null})");
}

TEST_F(LibraryTools, ProfileCountsColumnsDrivesAndFolders) {
  test_support::SoundminerDatabase db(temp_.path() / "Big Library.sqlite");
  const std::string long_value(130, 'q');
  // One path for each form a drive can take: a macOS volume, a Windows drive letter and a Linux
  // media mount, whose drive name comes after the user's folder.
  const char* paths[] = {"/Volumes/Ext/SFX/Rain/a.wav", "/Volumes/Ext/SFX/Rain/b.wav",
                         R"(D:\Foley\Steps\c.wav)", "/media/ann/Field/Birds/d.wav"};
  // Two of the four records have a real value, so the column is 50 percent filled. The empty text
  // still counts as a distinct value, which makes two with "Rain", but it is not listed among the
  // common ones.
  const char* categories[] = {"Rain", "", "Rain", nullptr};
  for (int i = 0; i < 4; ++i) {
    SoundminerRow row;
    row.filepath = std::string(paths[i]);
    if (categories[i]) row.columns.push_back({"Category", std::string(categories[i])});
    row.columns.push_back({"Notes", i == 0 ? long_value : std::string("n")});
    db.add(row);
  }
  open(db);
  // Column names are matched with their case, so "category" is reported as missing. "Category" is
  // given twice but profiled once, which leaves two columns.
  const McpJson profile =
      *tool("library_profile", {{"columns", {"Category", "category", "Category", "Notes"}}});
  EXPECT_EQ(profile["database"], "Big Library");
  EXPECT_EQ(profile["records"], 4);
  EXPECT_EQ(profile["not_in_this_database"], McpJson::array({"category"}));
  ASSERT_EQ(profile["columns"].size(), 2u);
  EXPECT_EQ(
      profile["columns"][0].dump(),
      R"({"column":"Category","common_values":[{"count":2,"value":"Rain"}],"distinct_values":2,"filled_percent":50.0})");
  const McpJson& notes = profile["columns"][1];
  EXPECT_EQ(notes["filled_percent"], 100.0);
  EXPECT_EQ(notes["common_values"][0], (McpJson{{"count", 3}, {"value", "n"}}));
  // The long note has 130 characters and is cut to 120 plus an ellipsis, so one value can't swell
  // the answer.
  EXPECT_EQ(notes["common_values"][1]["value"], std::string(120, 'q') + "\u2026");
  EXPECT_EQ(profile["drives"].dump(),
            R"([{"count":2,"name":"Ext"},{"count":1,"name":"D:"},{"count":1,"name":"Field"}])");
  EXPECT_EQ(profile["top_folders"][0], (McpJson{{"count", 2}, {"name", "/Volumes/Ext/SFX/Rain"}}));

  // The defaults: every one the table lacks is named, in order.
  const McpJson defaults = *tool("library_profile", McpJson("not an object"));
  // Arguments that aren't an object select the default columns: two are missing from this table
  // and 14 are profiled.
  EXPECT_EQ(defaults["not_in_this_database"], McpJson::array({"Format", "FileType"}));
  EXPECT_EQ(defaults["columns"].size(), 14u);

  // This address opens the file system search in place of a database, so the profile fails as it
  // does when nothing is open.
  EXPECT_EQ(command("open_db", {{"url", "Folder Search"}, {"isCompare", false}}), Json("File System Search"));
  EXPECT_EQ(tool("library_profile").error(), "No database is open in Velmara");
}

TEST(LibraryProfileFill, CutNotRoundedAndWithinBounds) {
  // The second number counts the records without a value: with 1 of 3 empty, 2 / 3 is 66.66...
  // percent, which is cut to 66.6 where rounding would give 66.7.
  EXPECT_EQ(filled_percent(3, 1), 66.6);
  // No records at all must give zero, not a division by zero.
  EXPECT_EQ(filled_percent(0, 0), 0.0);
  // Counts taken apart on a database that changed in between.
  EXPECT_EQ(filled_percent(3, 5), 0.0);
  // Here 3 - (-2) = 5 of 3 records would be filled, about 166 percent, so the result is held at
  // 100.
  EXPECT_EQ(filled_percent(3, -2), 100.0);
}

TEST_F(LibraryTools, AfterADuplicatesSearch) {
  test_support::SoundminerDatabase db(temp_.path() / "Library.sqlite");
  three_groups(db);
  open(db);
  search();

  const McpJson settings = *tool("get_settings");
  EXPECT_EQ(settings["database"], "Library");
  EXPECT_EQ(settings["database_columns"][0], "recid");
  EXPECT_EQ(settings["database_columns"][1], "Filename");
  EXPECT_EQ(settings["last_search"].dump(),
            R"({"duplicate_groups":3,"folder_search":false,"type":"Duplicates"})");

  // The requested column is added to those the tool compares anyway, so Library and SampleRate are
  // found below without being asked for.
  const McpJson differences = *tool("duplicate_differences", {{"columns", {"Show"}}});
  EXPECT_EQ(differences["groups"], 3);
  // Indexing by name keeps the checks free of the order of the list. Only its first entry is
  // checked by position.
  std::map<std::string, McpJson> by_column;
  for (const auto& d : differences["differences"]) by_column[d["column"].get<std::string>()] = d;
  // The copies lie two folders below the top folder: only their folder below it tells them apart.
  EXPECT_EQ(differences["differences"][0]["column"], "SampleRate");
  EXPECT_EQ(by_column["Folder"]["groups_differing"], 0);
  // One of three groups differs, and 33.33... becomes 33.3. The rates come as text, as do all
  // example values.
  EXPECT_EQ(
      by_column["SampleRate"].dump(),
      R"({"column":"SampleRate","example_values":["48000","96000"],"groups_differing":1,"percent":33.3})");
  EXPECT_EQ(by_column["Library"]["groups_differing"], 1);  // Pro and pro differ
  EXPECT_EQ(by_column["Show"]["groups_differing"], 1);
  // A column that tells no group apart gives null for its examples, not an empty list.
  EXPECT_EQ(by_column["Drive"].dump(),
            R"({"column":"Drive","example_values":null,"groups_differing":0,"percent":0.0})");

  // Preview: a rule on the sample rate decides Door; the others tie.
  const McpJson rules =
      McpJson::parse(R"([["SampleRate", "Largest", ""], {"column": "Notes", "operator": "IsEmpty"}])");
  // The rules come in two forms, a list of three and an object without a variable, and the tool
  // accepts both in one call.
  const McpJson preview = *tool("preview_keep_order", {{"rules", rules}});
  EXPECT_EQ(preview["groups"], 3);
  EXPECT_EQ(preview["ties"], 2);
  EXPECT_EQ(preview["decided_by"].dump(), R"([{"count":2,"name":"Tie"},{"count":1,"name":"Rule 1"}])");
  // The Keep Order in use is empty. The new rule moves the choice in Door to the 96 kHz copy, and
  // the two ties keep the copy they had.
  EXPECT_EQ(preview["keeper_changes_vs_current"], 1);
  EXPECT_EQ(preview["files_marked_for_removal"], 3);
  // Neither copy in any group has Notes, so IsEmpty holds for both sides and never separates them.
  EXPECT_EQ(preview["rules_not_deciding_on_this_search"], McpJson::array({"Rule 2 (Notes IsEmpty)"}));
  EXPECT_TRUE(preview.contains("about_those_rules"));
  EXPECT_EQ(preview["saved"], false);
  ASSERT_EQ(preview["sample_groups"].size(), 2u);  // one per label; the changed one is Rule 1's
  // The changed group comes before the tie, although two groups tie and only one is decided by the
  // rule.
  EXPECT_EQ(preview["sample_groups"][0]["decided_by"], "Rule 1");
  EXPECT_EQ(preview["sample_groups"][0]["copies"][0]["values"]["SampleRate"], "96000");

  // The same rules as the Keep Order in use change nothing; a stored rule without `variable`
  // does not read, and the Keep Order the search ran with stands in.
  const McpJson stored = McpJson::parse(R"([["SampleRate", "Largest", ""], ["Notes", "IsEmpty", ""]])");
  answer("settings", McpJson{{"preservation_order", stored}});
  EXPECT_EQ((*tool("preview_keep_order", {{"rules", rules}}))["keeper_changes_vs_current"], 0);
  answer("settings", McpJson{{"preservation_order", rules}});
  EXPECT_EQ((*tool("preview_keep_order", {{"rules", rules}}))["keeper_changes_vs_current"], 1);
  // The message repeats the names just as given, in order and with the second "Nope". "samplerate"
  // is among them because case counts.
  EXPECT_EQ(
      tool("preview_keep_order",
           {{"rules",
             McpJson::parse(
                 R"([["Nope", "Largest", ""], ["samplerate", "Largest", ""], ["Nope", "IsEmpty", ""]])")}})
          .error(),
      "Not columns in this database: Nope, samplerate, Nope. get_settings lists the columns.");
  // Only the start is fixed, since the rest describes what was wrong with the rule.
  EXPECT_EQ(tool("preview_keep_order", {{"rules", McpJson::array({"x"})}})
                .error()
                .rfind("Rules not understood: ", 0),
            0u);
}

// Another program holds the database: the tools say so and answer no figures, never a column
// taken as missing or values taken as empty.
TEST_F(LibraryTools, ALockedDatabaseIsAnErrorNotAnEmptyColumn) {
  test_support::SoundminerDatabase db(temp_.path() / "Library.sqlite");
  three_groups(db);
  open(db);
  search();
  // The search has to come first, because the tools need its groups. The exclusive transaction
  // then keeps the app's own connection from reading.
  db.exec("BEGIN EXCLUSIVE");
  for (const char* name : {"duplicate_differences", "library_profile"}) {
    auto answer = tool(name, {{"columns", {"Notes"}}});
    ASSERT_FALSE(answer) << name << " answered " << answer->dump();
    EXPECT_EQ(answer.error(),
              "The database is locked by another program (Soundminer?). Try again when it has finished.")
        << answer.error();
  }
  db.exec("COMMIT");
  // The same call works once the lock is gone, so the failure must not be remembered.
  EXPECT_TRUE(tool("duplicate_differences", {{"columns", {"Notes"}}}));
}

TEST_F(LibraryTools, GroupsPageFilterAndPropose) {
  test_support::SoundminerDatabase db(temp_.path() / "Library.sqlite");
  three_groups(db);
  open(db);
  search();
  const McpJson sample_rate = McpJson::parse(R"([{"column": "SampleRate", "operator": "Largest"}])");

  // Paging comes first in the cases: `more` says whether groups remain after the page. A limit of
  // 0 gives no groups but more = true, and an offset of 3 is past the end and gives neither. A
  // negative limit and an offset given as text are ignored, so all three groups come back.
  struct Case {
    McpJson arguments;
    std::size_t groups;
    bool more;
  };
  // The filters ignore case. decided_by compares the whole label, so "rule 11" does not find "Rule
  // 1". drive takes a drive's name or the start of a path, and one copy that fits is enough for
  // the group to be listed.
  const Case cases[] = {
      {McpJson::object(), 3, false},
      {{{"limit", 2}}, 2, true},
      {{{"limit", 0}}, 0, true},
      {{{"limit", -3}, {"offset", "1"}}, 3, false},
      {{{"limit", 2.5}, {"offset", 2}}, 1, false},
      {{{"offset", 3}}, 0, false},
      {{{"changed_only", true}}, 0, false},  // the Keep Order in use against itself
      {{{"rules", sample_rate}, {"changed_only", true}}, 1, false},
      {{{"rules", sample_rate}, {"decided_by", "RULE 1"}}, 1, false},
      {{{"rules", sample_rate}, {"decided_by", "tie"}}, 2, false},
      {{{"rules", sample_rate}, {"decided_by", "rule 11"}}, 0, false},
      {{{"path_contains", "WIND"}}, 1, false},
      {{{"drive", "startup disk"}}, 3, false},
      {{{"drive", "d:"}}, 0, false},
      {{{"drive", (temp_.path() / "sfx" / "b" / "Rain").string()}}, 1, false},
  };
  for (const Case& c : cases) {
    auto page = tool("get_groups", c.arguments);
    ASSERT_TRUE(page) << c.arguments.dump() << ": " << page.error();
    EXPECT_EQ((*page)["groups"].size(), c.groups) << c.arguments.dump();
    EXPECT_EQ((*page)["more"], c.more) << c.arguments.dump();
  }
  // Counting before and after shows that one tool call asks the window once, even though the Keep
  // Order is needed both for the groups and for the comparison.
  const std::size_t asked = requests_of("settings").size();
  ASSERT_TRUE(tool("get_groups"));
  EXPECT_EQ(requests_of("settings").size(), asked + 1) << "without rules the Keep Order in use is asked once";
  const McpJson first = *tool("get_groups", {{"rules", sample_rate}, {"decided_by", "Rule 1"}});
  EXPECT_EQ(first["offset"], 0);
  // The kept copy comes first in its group. Here it is the one in b/, whose 96 kHz is the largest
  // rate.
  const McpJson& keeper = first["groups"][0]["copies"][0];
  EXPECT_EQ(keeper["kept"], true);
  EXPECT_EQ(keeper["path"], file("b/Door.wav"));
  EXPECT_TRUE(keeper["why"].get<std::string>().starts_with("Rule 1: ")) << keeper.dump();
  EXPECT_EQ(tool("get_groups", {{"rules", McpJson::array({{{"column", "A"}}})}}).error(),
            "Rules not understood: missing field `operator`");

  // Proposals: the user's answer as it came; saved only when the page saved.
  EXPECT_EQ(tool("propose_keep_order", {{"rules", McpJson::array()}}).error(), "Propose at least one rule");
  // The trailing space is part of the name, so this is not the column Show. Names are not trimmed.
  EXPECT_EQ(tool("propose_keep_order", {{"rules", McpJson::parse(R"([["Show ", "Largest", ""]])")}}).error(),
            "Not columns in this database: Show ");
  // Both faulty proposals were turned down before any dialog was opened for the user.
  EXPECT_TRUE(requests_of("propose_keep_order").empty());
  struct Answer {
    GuiReply page;
    std::string tool;
  };
  // Only the two texts for saving count as saved. Null or an object is passed on as the choice but
  // never taken as consent. A late reply means the dialog is still open, so it becomes
  // waiting_for_user, while a plain error with the same text stays an error: the late flag
  // decides, not the wording.
  const Answer answers[] = {
      {McpJson("saved"), R"({"choice":"saved","saved":true})"},
      {McpJson("saved_and_updated"), R"({"choice":"saved_and_updated","saved":true})"},
      {McpJson("declined"), R"({"choice":"declined","saved":false})"},
      {McpJson(), R"({"choice":null,"saved":false})"},
      {McpJson{{"saved", true}}, R"({"choice":{"saved":true},"saved":false})"},
      {late_gui_reply(),
       R"({"choice":"waiting_for_user","note":"The dialog is open in Velmara. Ask the user to answer it, then call get_settings to see whether the Keep Order was saved."})"},
      {tl::unexpected(std::string("Error: boom")), "Error: boom"},
      {tl::unexpected(std::string(kWindowAnswerLate)), std::string(kWindowLate)},
  };
  for (const Answer& a : answers) {
    answer("propose_keep_order", a.page);
    auto proposed = tool("propose_keep_order", {{"rules", sample_rate}, {"reason", "Keep the best rate"}});
    // Success and failure are compared as text alike, so one table covers both kinds of outcome.
    EXPECT_EQ(proposed ? proposed->dump() : proposed.error(), a.tool);
  }
  const McpJson sent = requests_of("propose_keep_order").back()["payload"];
  EXPECT_EQ(sent["reason"], "Keep the best rate");
  EXPECT_EQ(sent["summary"]["groups"], 3);
  EXPECT_EQ(sent["summary"]["keeper_changes_vs_current"], 1);
  // The page gets the figures only. The sample groups are left out of what is sent for the dialog.
  EXPECT_FALSE(sent["summary"].contains("sample_groups"));
}

TEST_F(LibraryTools, RuleColumnsAreReadForEveryGroupRecordInBatches) {
  test_support::SoundminerDatabase db(temp_.path() / "Many.sqlite");
  // SQL writes a double quote inside a quoted name as two, so the column is called Odd"Name. A
  // tool that puts names into its statements without doing the same would fail on it.
  db.exec(R"(ALTER TABLE justinmetadata ADD COLUMN "Odd""Name" TEXT)");
  // One transaction around all 600 inserts spares a commit for each row.
  db.begin();
  const std::size_t groups = 300;  // 600 records: two statements
  for (std::size_t g = 0; g < groups; ++g) {
    for (const char* folder : {"a", "b"}) {
      SoundminerRow row;
      // These files don't exist, and nothing here needs them: the groups come from the equal file
      // names in the two folders.
      row.filepath = "/Volumes/Gone/" + std::string(folder) + "/" + std::to_string(g) + ".wav";
      row.columns = {{"Show", std::string(folder)}, {"Odd\"Name", std::to_string(g) + folder}};
      db.add(row);
    }
  }
  db.commit();
  open(db);
  search();
  // A requested column the table lacks is simply left out here, whereas preview_keep_order answers
  // with an error.
  const McpJson differences = *tool("duplicate_differences", {{"columns", {"Odd\"Name", "Missing"}}});
  EXPECT_EQ(differences["groups"], groups);
  std::map<std::string, McpJson> by_column;
  for (const auto& d : differences["differences"]) by_column[d["column"].get<std::string>()] = d;
  EXPECT_EQ(by_column["Show"]["groups_differing"], groups);
  // The two values of each pair differ, such as "7a" and "7b". If a batch were skipped, its
  // records would look equally empty and the count would fall below 300.
  EXPECT_EQ(by_column["Odd\"Name"]["groups_differing"], groups);
  EXPECT_FALSE(by_column.contains("Missing"));

  // Opening another source drops the groups the tools work on.
  EXPECT_TRUE(command("close_db", Json::object()));
  // The groups go with the source they came from, and the tool answers as it did before the first
  // search.
  EXPECT_EQ(tool("get_groups").error(), kNoGroupsYet);
}

TEST(ProposalTimeOut, TheWindowGetsWhatIsLeftOfFiftySecondsButAtLeastTen) {
  EXPECT_EQ(proposal_window_timeout(0s), 50s);
  EXPECT_EQ(proposal_window_timeout(35s), 15s);
  // Only 5 seconds would be left of the 50, so the lower bound of 10 applies. At 90 seconds the
  // rest would be negative and the same bound holds.
  EXPECT_EQ(proposal_window_timeout(45s), 10s);
  EXPECT_EQ(proposal_window_timeout(90s), 10s);
}

}  // namespace
}  // namespace velmara::mcp

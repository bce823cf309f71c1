// The search command group through the router: open, search, re-rank, close; argument errors;
// a second search that stops the first; cancel with nothing running; the metadata search.
#include "commands/search_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "core/flags.h"
#include "store/store_open.h"
#include "support/audio_files.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/reply_value.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the search commands on real threads with recorded events. No thread runs `serial_`, so a
// command added with add_sync would not reply here and call() would block for ever.
class SearchCommands : public ::testing::Test {
 protected:
  // The context is kept in `context_` so that a test can set the store or the time limit later,
  // while no command is using them. Three runtime threads let one search be held up while other
  // commands go on.
  SearchCommands() {
    auto table = std::make_shared<CommandTable>();
    register_search_commands(*table);
    auto context = std::make_shared<CommandContext>();
    context_ = context;
    context->events = &events_;
    context->state = std::make_shared<SharedAppState>();
    context->runtime = runtime_.get_executor();
    context->blocking = blocking_.get_executor();
    router_.emplace(table, context, serial_.get_executor(), runtime_.get_executor());
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { runtime_.run(); });
  }
  // Dropping the guard lets the runtime threads return when their work is done. The blocking pool
  // is joined after them, as running commands may still send work to it.
  ~SearchCommands() override {
    work_.reset();
    for (auto& t : threads_) t.join();
    blocking_.join();
  }

  // Returns at once, so that a test can act while the command runs. The promise is shared because
  // a promise can't be copied, while the slot that holds the pointer can.
  std::future<Result<Json>> start(std::string name, Json payload) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    EXPECT_TRUE(router_->invoke({std::move(name), std::move(payload)}, [promise](Result<core::Reply> reply) {
      promise->set_value(test_support::reply_value(std::move(reply)));
    }));
    return future;
  }
  // Blocks the test thread until the reply is in. A test that must do something meanwhile uses
  // start().
  Result<Json> call(std::string name, Json payload = Json::object()) {
    return start(std::move(name), std::move(payload)).get();
  }

  // Creates the file with one byte, which is enough for searches that look at names and at whether
  // the path exists.
  std::string file(const std::string& name) {
    const auto path = temp_.path() / "sfx" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path.string();
  }

  // The basic search and the missing-file check are on and everything else is off; tests turn on
  // what they need in the returned copy.
  static Json enabled() {
    return Json::parse(R"({"basic": true, "invalidpath": true, "filename": false, "filetags": false,
      "audiosuite": false, "waveform": false, "duration": false, "min_dur": 0, "dbcompare": false,
      "compare_db": "", "dual_mono": false})");
  }
  // `columns` is empty, so a column such as Notes comes into a search only by being named in a
  // rule.
  static Json pref(Json rules) {
    Json p = Json::parse(R"({"columns": [], "match_criteria": ["Filename"], "ignore_filetype": false,
      "tags": [], "autoselects": [], "waveform_search_type": "Exact", "fetch_waveforms": false,
      "similarity_threshold": 80, "batch_size": 100, "safe_folders": [], "safe_playlists": false})");
    p["preservation_order"] = std::move(rules);
    return p;
  }
  static Json rule(const char* column, const char* op, const char* variable = "") {
    return Json{{"column", column}, {"operator", op}, {"variable", variable}};
  }
  // Takes the first record of each group with duplicates, which is where the record to keep is
  // placed. Groups of one are passed over. The `path` of a record is its folder, so callers
  // compare with folders and not with files.
  static std::vector<std::string> keeper_paths(const Json& groups) {
    std::vector<std::string> out;
    for (const Json& group : groups) {
      if (group.size() > 1) out.push_back(group[0]["path"].get<std::string>());
    }
    return out;
  }

  test_support::TempDir temp_;
  test_support::RecordingEventSink events_;
  std::shared_ptr<CommandContext> context_;
  asio::io_context serial_;
  asio::io_context runtime_;
  // Keeps runtime_.run() from returning while no command is there. Without it the threads could
  // end before the first call.
  asio::executor_work_guard<asio::io_context::executor_type> work_{runtime_.get_executor()};
  asio::thread_pool blocking_{2};
  std::vector<std::thread> threads_;
  std::optional<Router> router_;
};

TEST_F(SearchCommands, SearchThenRerankThenClose) {
  test_support::SoundminerDatabase db(temp_.path() / "Library.sqlite");
  // Both rows have the name Door.wav and form one group. Notes holds the folder's letter, so a
  // rule on Notes decides which of them is kept.
  for (const char* folder : {"a", "b"}) {
    test_support::SoundminerRow row;
    row.filepath = file(std::string(folder) + "/Door.wav");
    row.samplerate = std::int64_t{std::string(folder) == "a" ? 48000 : 96000};
    row.columns = {{"Notes", std::string(folder)}};
    db.add(row);
  }
  EXPECT_EQ(call("open_db", {{"url", db.url()}, {"isCompare", false}}), Json("Library"));
  EXPECT_EQ(call("get_db_size"), Json(2));

  auto first =
      call("search", {{"enabled", enabled()}, {"pref", pref(Json::array({rule("Notes", "Contains", "b")}))}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(keeper_paths(*first), (std::vector<std::string>{(temp_.path() / "sfx" / "b").string()}));
  // The flag must already be clear when the reply arrives, or the page could not tell that the
  // search is over.
  EXPECT_FALSE(core::search_running.load());

  // Re-ranking gives what a fresh search with the new order gives.
  const Json order = Json::array({rule("Notes", "Contains", "a")});
  auto reranked = call("rerank_results", {{"preservationOrder", order}});
  ASSERT_TRUE(reranked) << reranked.error().message;
  auto fresh = call("search", {{"enabled", enabled()}, {"pref", pref(order)}});
  ASSERT_TRUE(fresh);
  // The re-ranking was made before the fresh search, so it worked on the result of the first one.
  // Whole replies are compared, not just the kept record.
  EXPECT_EQ(*reranked, *fresh);
  EXPECT_EQ(keeper_paths(*reranked), (std::vector<std::string>{(temp_.path() / "sfx" / "a").string()}));

  // No search has named this column, so its values are not in the stored result. The error carries
  // the column name after the colon; Notes worked above because the first search used it in a
  // rule.
  EXPECT_EQ(call("rerank_results", {{"preservationOrder", Json::array({rule("Unread", "IsEmpty")})}})
                .error()
                .message,
            "search-again:Unread");
  // Closing also drops the search result, which is why the same re-ranking that worked above now
  // fails.
  EXPECT_EQ(call("close_db"), Json("Select Database"));
  EXPECT_EQ(call("get_db_size"), Json(0));
  EXPECT_EQ(call("rerank_results", {{"preservationOrder", order}}).error().message, "no-search");
}

// Folders in place of a database, as the page sends them: the second search finds every header
// in the store and reads no file; Compare reads its other side from folders too.
TEST_F(SearchCommands, FolderSearchAndCompareAgainstFolders) {
  auto opened = store::open_pool_and_migrate(temp_.path() / "velmara.sqlite");
  ASSERT_TRUE(opened) << opened.error().message;
  store::VelmaraState state(*opened);
  // The variable may share its name with the namespace: a name before `::` is looked up among
  // namespaces and types, so the call still finds the function.
  store::StoreContext store = store::system_store_context(state, &events_);
  // The context holds a plain pointer to a local variable. Each search below is waited for, so
  // none is still using it when the test body ends.
  context_->store = &store;
  // Unlike file(), this writes a real WAV, because a folder search reads the headers from the
  // files.
  const auto sound = [this](const std::string& name) {
    const auto path = temp_.path() / "sfx" / name;
    std::filesystem::create_directories(path.parent_path());
    test_support::write_file(path, test_support::stereo_wav(4800));
    return path.string();
  };
  sound("a/Door.wav");
  sound("a/Wind.wav");
  sound("other/Door.wav");
  const std::string folder = (temp_.path() / "sfx" / "a").string();
  // "Folder Search" is a fixed text in place of a database address, and the reply is a fixed title
  // in place of a library name.
  EXPECT_EQ(call("open_db", {{"url", "Folder Search"}, {"isCompare", false}}), Json("File System Search"));

  Json switches = enabled();
  // With the basic search off no two files are grouped, so the result shows directly which files
  // were found.
  switches["basic"] = false;
  // Counts the status events of the stage that reads files. The comparison adds 1 or 0 for each
  // event.
  const auto reads = [this] {
    int n = 0;
    for (const Json& status : events_.payloads("search-sub-status")) n += status["stage"] == "Reading Files";
    return n;
  };
  // The first round has to read the two files and fills the store; the second finds their headers
  // there. Events are cleared on each round, or the second count would include those of the first.
  for (int round = 0; round < 2; ++round) {
    events_.clear();
    auto found =
        call("search", {{"enabled", switches}, {"pref", pref(Json::array())}, {"folders", {folder}}});
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->size(), 2u);  // one group per file
    EXPECT_EQ(reads() > 0, round == 0) << round;
  }

  // The other side holds only a Door.wav, so Door.wav is marked Compare and Wind.wav, which has no
  // counterpart, stays Keep.
  switches["dbcompare"] = true;
  switches["compare_folders"] = {(temp_.path() / "sfx" / "other").string()};
  auto compared =
      call("search", {{"enabled", switches}, {"pref", pref(Json::array())}, {"folders", {folder}}});
  ASSERT_TRUE(compared) << compared.error().message;
  for (const Json& group : *compared) {
    const bool is_door = group[0]["filename"] == "Door.wav";
    EXPECT_EQ(group[0]["algorithm"], is_door ? Json::array({"Compare"}) : Json::array({"Keep"}));
  }
  // Waits until the store is closed, so that its file is no longer open when the fixture removes
  // the temporary folder.
  store::close_and_wait(opened->pool);
}

// The same search runs twice, first with no need for audio data and then with dual mono on. Both
// must succeed; only the second reports that nothing can be saved.
TEST_F(SearchCommands, ASearchThatReadsAudioSaysWhenSavedDataCannotBeOpened) {
  test_support::SoundminerDatabase db(temp_.path() / "Library.sqlite");
  test_support::SoundminerRow row;
  row.filepath = file("Door.wav");
  db.add(row);
  ASSERT_TRUE(call("open_db", {{"url", db.url()}, {"isCompare", false}}));
  store::VelmaraState state;
  store::StoreContext store = store::system_store_context(state, &events_);
  std::ofstream(temp_.path() / "not-a-folder") << "x";
  // The parent of this path is a plain file, so the folder can't be created and opening the store
  // must fail on any system and for any user.
  store.app_data_dir = temp_.path() / "not-a-folder" / "appdata";
  context_->store = &store;
  for (const bool dual_mono : {false, true}) {
    SCOPED_TRACE(dual_mono);
    events_.clear();
    Json switches = enabled();
    switches["dual_mono"] = dual_mono;
    ASSERT_TRUE(call("search", {{"enabled", switches}, {"pref", pref(Json::array())}}));
    const auto reasons = events_.payloads("search-reason");
    // Dual mono off gives no event, as nothing tried to open the store. With it on there is
    // exactly one, not one for each file.
    ASSERT_EQ(reasons.size(), dual_mono ? 1u : 0u);
    if (!dual_mono) continue;
    EXPECT_EQ(reasons[0]["reason"], "Saved Audio Data Unavailable");
    // Only the ending is compared; the part before it is left open.
    EXPECT_TRUE(reasons[0]["detail"].get<std::string>().ends_with(
        ". This search reads every file and saves nothing; connect the drive (or choose another folder in "
        "Preferences \u203a Saved Audio Data) to use and keep saved data."))
        << reasons[0]["detail"];
  }
  // The failed opening must leave no pool behind in the state.
  EXPECT_FALSE(state.pool());
}

// Each request is wrong in one way, and the texts are compared whole because the page shows or
// reads them as they are.
TEST_F(SearchCommands, ArgumentErrorsNameTheKeyAndCommand) {
  Json bad = enabled();
  bad.erase("basic");
  EXPECT_EQ(call("search", {{"enabled", bad}, {"pref", pref(Json::array())}}).error().message,
            "invalid args `enabled` for command `search`: missing field `basic`");
  EXPECT_EQ(call("search", {{"enabled", enabled()}}).error().message,
            "command search missing required key pref");
  // Operator names are case-sensitive: `largest` is refused though `Largest` exists, and the error
  // lists the accepted names.
  EXPECT_EQ(
      call("rerank_results", {{"preservationOrder", Json::array({rule("A", "largest")})}}).error().message,
      "invalid args `preservationOrder` for command `rerank_results`: unknown variant `largest`, expected "
      "one "
      "of `Largest`, `Smallest`, `Contains`, `DoesNotContain`, `Is`, `IsNot`, `IsEmpty`, `IsNotEmpty`, "
      "`Interleaved`, `SplitMono`");
  EXPECT_EQ(call("open_db", {{"url", "mysql://host/db"}, {"isCompare", false}}).error().message,
            "Connecting to a Soundminer server comes in a later version of Velmara.");
  // This request parses without error; it is the search itself that refuses an empty list of
  // criteria.
  Json no_criteria = pref(Json::array());
  no_criteria["match_criteria"] = Json::array();
  EXPECT_EQ(call("search", {{"enabled", enabled()}, {"pref", no_criteria}}).error().message,
            "Give at least one column");
  // None of the refused searches may leave the flag set, or later searches would take one to be
  // running.
  EXPECT_FALSE(core::search_running.load());
}

TEST_F(SearchCommands, ASecondSearchStopsTheFirstAndWaitsForIt) {
  test_support::SoundminerDatabase db(temp_.path() / "Library.sqlite");
  db.add(file("a/Door.wav"));
  db.add(file("b/Door.wav"));
  ASSERT_TRUE(call("open_db", {{"url", db.url()}, {"isCompare", false}}));

  // The first search stalls in its drive check until the second one has asked it to stop.
  std::promise<void> second_waiting, first_stalled;
  // Shared, so that the handler, which may run on several threads, can wait through a const copy
  // of the future.
  auto waiting = second_waiting.get_future().share();
  // Both searches emit the same events from different threads, and a promise may be set only once.
  // exchange() lets the first arrival through and turns later ones away.
  std::atomic<bool> stalled{false}, announced{false};
  // The emitting thread is held inside this handler, which stops the first search at a known
  // point. exchange() is the last operand of each condition, so other events leave the flags
  // alone.
  events_.on_emit = [&](const test_support::RecordedEvent& e) {
    if (e.event == "search-status" && e.payload["stage"] == "Checking drives" && !stalled.exchange(true)) {
      first_stalled.set_value();
      waiting.wait();
    }
    if (e.event == "search-status" && e.payload["message"] == "Waiting for the previous search to stop..." &&
        !announced.exchange(true))
      second_waiting.set_value();
  };
  auto first = start("search", {{"enabled", enabled()}, {"pref", pref(Json::array())}});
  // Ensures that the first search is running and stalled before the second starts; otherwise
  // either could come first.
  first_stalled.get_future().wait();
  EXPECT_TRUE(core::search_running.load());
  auto second = start("search", {{"enabled", enabled()}, {"pref", pref(Json::array())}});
  // The second search asks the first to stop and announces that it is waiting. That announcement
  // ends the stall, and the first then notices the request and replies with an error.
  EXPECT_EQ(first.get().error().message, "Aborted");
  auto groups = second.get();
  ASSERT_TRUE(groups) << groups.error().message;
  // The two rows named Door.wav form one group, so the second search ran to its end with a full
  // result.
  EXPECT_EQ(groups->size(), 1u);

  // Nothing runs: cancelling changes nothing visible and the next search starts normally.
  EXPECT_EQ(call("cancel_search"), Json("Search Canceled"));
  // The handler is still installed, but both flags are already set, so this search passes through
  // without stalling.
  EXPECT_TRUE(call("search", {{"enabled", enabled()}, {"pref", pref(Json::array())}}));
}

// A search that ends after its source was opened again (the same file: another opening all the
// same) leaves no result for the new source, whose records the ids might not name.
TEST_F(SearchCommands, ASearchOfAReplacedSourceLeavesNoResult) {
  test_support::SoundminerDatabase db(temp_.path() / "Library.sqlite");
  db.add(file("a/Door.wav"));
  db.add(file("b/Door.wav"));
  ASSERT_TRUE(call("open_db", {{"url", db.url()}, {"isCompare", false}}));
  // `stalled` tells the test that the search has reached the handler; `reopened` lets the search
  // go on.
  std::promise<void> reopened, stalled;
  auto reopened_future = reopened.get_future().share();
  std::atomic<bool> once{false};
  // Only the first "Checking drives" event is held, so the search at the end of the test is not
  // stalled.
  events_.on_emit = [&](const test_support::RecordedEvent& e) {
    if (e.event == "search-status" && e.payload["stage"] == "Checking drives" && !once.exchange(true)) {
      stalled.set_value();
      reopened_future.wait();
    }
  };
  auto searching = start("search", {{"enabled", enabled()}, {"pref", pref(Json::array())}});
  stalled.get_future().wait();
  // The address is the same, but this is a new opening. The search still belongs to the earlier
  // one when it finishes.
  ASSERT_TRUE(call("open_db", {{"url", db.url()}, {"isCompare", false}}));
  reopened.set_value();
  auto groups = searching.get();
  ASSERT_TRUE(groups) << groups.error().message;
  EXPECT_EQ(groups->size(), 1u) << "the page still gets its reply";
  // The reply went to the page, yet nothing was stored for re-ranking, since the opening had
  // changed in the meantime.
  EXPECT_EQ(call("rerank_results", {{"preservationOrder", Json::array()}}).error().message, "no-search");

  // Searched again on the source now open, the result is kept.
  ASSERT_TRUE(call("search", {{"enabled", enabled()}, {"pref", pref(Json::array())}}));
  EXPECT_TRUE(call("rerank_results", {{"preservationOrder", Json::array()}}));
}

// Another program's write lock is an answer: the open source, its opening and what its last search
// left all stay, and the same commands work once the lock ends.
TEST_F(SearchCommands, ALockedDatabaseIsAnAnswerNotAClose) {
  test_support::SoundminerDatabase db(temp_.path() / "Library.sqlite");
  db.add(file("a/Door.wav"));
  db.add(file("b/Door.wav"));
  // The openId names this opening. The loop below checks that it survives a failed attempt to open
  // the same file as "open-2".
  ASSERT_TRUE(call("open_db", {{"url", db.url()}, {"isCompare", false}, {"openId", "open-1"}}));
  ASSERT_TRUE(call("search", {{"enabled", enabled()}, {"pref", pref(Json::array())}}));
  const Json find{
      {"find", "Door"}, {"column", "Filename"}, {"caseSensitive", false}, {"pref", pref(Json::array())}};

  // The lock is taken through the test's own connection and lasts until the COMMIT, so each
  // command in the loop runs into it.
  db.exec("BEGIN EXCLUSIVE");
  const std::string locked =
      "The database is locked by another program (Soundminer?). Try again when it has finished.";
  for (const auto& [name, payload] :
       {std::pair{"open_db", Json{{"url", db.url()}, {"isCompare", false}, {"openId", "open-2"}}},
        std::pair{"search", Json{{"enabled", enabled()}, {"pref", pref(Json::array())}}},
        std::pair{"find_metadata", find}}) {
    auto answer = call(name, payload);
    ASSERT_FALSE(answer) << name << " answered " << answer->dump();
    EXPECT_EQ(answer.error().message, locked) << name;
    // The state stays locked until the end of this pass. It must be released before the next call,
    // which needs the state itself.
    auto state = context_->state->lock_blocking();
    EXPECT_EQ(state->database.url, db.url()) << name;
    // The failed "open-2" must not replace the identity of the source that is still open.
    EXPECT_EQ(state->database.identity->open, "open-1") << name;
  }
  // Answers although the file is still locked, so the number is the one kept from opening, not a
  // new count.
  EXPECT_EQ(call("get_db_size"), Json(2));
  db.exec("COMMIT");

  auto found = call("find_metadata", find);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->at(0).size(), 2u);
  // The metadata search above discarded the earlier search result, so a new search has to come
  // before the re-ranking.
  ASSERT_TRUE(call("search", {{"enabled", enabled()}, {"pref", pref(Json::array())}}));
  EXPECT_TRUE(call("rerank_results", {{"preservationOrder", Json::array()}}));
}

// A library whose metadata table is an endless view: counting or searching it never ends.
// The description varies by row so that no search condition on it can be decided once for all
// rows (SQLite hoists a condition on a constant out of the loop and ends at once).
void make_endless(test_support::SoundminerDatabase& db) {
  // The view takes the name of the table it replaces, so the program's queries reach it unchanged.
  // It supplies `rowid` as a column of its own because a view has none. The recursion has no end
  // condition, and `'x' || i` is what makes the description differ in each row.
  db.exec(
      "DROP TABLE justinmetadata; CREATE VIEW justinmetadata AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
      "SELECT i + 1 FROM n) SELECT i AS rowid, i AS recid, '/sfx/' || i || '.wav' AS filepath, "
      "i || '.wav' AS filename, '' AS duration, 'x' || i AS description, 2 AS channels, 24 AS bitdepth, "
      "48000 AS samplerate FROM n");
}

// Opening counts without holding the state: while the count of an endless view runs to its limit,
// the commands on the state answer; the source then opens with size 0.
TEST_F(SearchCommands, OpeningAnEndlessViewLeavesTheStateFreeAndEndsAtTheLimit) {
  test_support::SoundminerDatabase db(temp_.path() / "Endless.sqlite");
  make_endless(db);
  // Must be set before open_db starts. It is long enough for the three commands below to answer
  // while the count still runs, and short enough to wait out.
  context_->count_time_limit = 3s;
  test_support::LogCapture log;
  auto opened = start("open_db", {{"url", db.url()}, {"isCompare", false}});
  // The log line is the sign that the opening is under way. Polling for it keeps the commands
  // below from running too early.
  auto counting = [&] {
    for (const auto& entry : log.entries())
      if (entry.message.starts_with("Opening database: ")) return true;
    return false;
  };
  while (!counting()) std::this_thread::yield();
  EXPECT_EQ(call("get_db_size"), Json(0));
  EXPECT_EQ(call("cancel_search"), Json("Search Canceled"));
  EXPECT_EQ(call("close_db"), Json("Select Database"));
  // A wait of zero seconds only asks whether the reply is there. It must not be, or the answers
  // above would prove nothing about the state being free.
  EXPECT_EQ(opened.wait_for(0s), std::future_status::timeout) << "the others answered only after the count";
  // The limit ends the count, not the opening. The close_db sent meanwhile does not stop it
  // either.
  EXPECT_EQ(opened.get(), Json("Endless"));
  EXPECT_EQ(call("get_db_size"), Json(0));
  bool warned = false;
  // The size of 0 alone would look like an empty library, so the test also looks for the warning,
  // which gives the limit in seconds.
  for (const auto& entry : log.entries())
    warned |= entry.message == "Failed to fetch size, using 0: The database didn't answer within 3 s";
  EXPECT_TRUE(warned);
}

// A small library for the metadata search: mixed case, a non-ASCII capital, a NULL value,
// numbers and a row under an Always Safe folder.
class FindMetadata : public SearchCommands {
 protected:
  // The paths need not exist on disk, as the metadata search goes by the column text. The row with
  // std::monostate gets a NULL description.
  void SetUp() override {
    db_.emplace(temp_.path() / "Library.sqlite");
    add("/sfx/a/Door Slam.wav", std::string("Door Slam"), 48000);
    add("/sfx/a/Door Creak.wav", std::string("door creak"), 96000);
    add("/sfx/a/Umlaut.wav", std::string("D\u00d6OR"), 48000);
    add("/sfx/a/Nothing.wav", std::monostate{}, 44100);
    add("/sfx/safe/Door Kept.wav", std::string("door kept"), 48000);
    ASSERT_TRUE(call("open_db", {{"url", db_->url()}, {"isCompare", false}}));
  }
  void add(const char* path, test_support::SqlValue description, std::int64_t rate) {
    test_support::SoundminerRow row;
    row.filepath = std::string(path);
    row.description = std::move(description);
    row.samplerate = rate;
    db_->add(row);
  }
  // Puts `/sfx/safe` among the Always Safe folders for each call, so "Door Kept.wav" must be
  // missing from the replies even when its text matches.
  Result<Json> find(std::string text, std::string column, bool case_sensitive) {
    Json p = pref(Json::array());
    p["safe_folders"] = Json::array({"/sfx/safe"});
    return call("find_metadata", {{"find", std::move(text)},
                                  {"column", std::move(column)},
                                  {"caseSensitive", case_sensitive},
                                  {"pref", std::move(p)}});
  }
  // The file names and values of the one reply group, in row order.
  static std::vector<std::string> found(const Json& reply) {
    // A reply has one group even when nothing matched; that group is then empty and the returned
    // list too.
    EXPECT_EQ(reply.size(), 1u);
    std::vector<std::string> out;
    for (const Json& record : reply.at(0)) {
      EXPECT_EQ(record["algorithm"], Json::array({"Replace"}));
      out.push_back(record["filename"].get<std::string>() + "=" + record.value("value", "<none>"));
    }
    return out;
  }

  // Optional because it needs the path of the temporary folder and is filled in SetUp. As a member
  // of the derived class it is destroyed before the folder is.
  std::optional<test_support::SoundminerDatabase> db_;
};

TEST_F(FindMetadata, MatchesTheColumnTextWithTheCaseRule) {
  struct Case {
    const char* find;
    const char* column;
    bool case_sensitive;
    std::vector<std::string> expected;
  };
  // "48" is part of 48000 but not of 96000 or 44100. It also matches the row in the Always Safe
  // folder, which is left out of the reply. For the same reason "door" gives two names and not
  // three, and the empty text gives three of the five rows: one is NULL and one is under the
  // Always Safe folder.
  const std::vector<Case> cases = {
      // Only A-Z fold: the capital O with diaeresis must match exactly.
      {"door", "Description", false, {"Door Slam.wav=Door Slam", "Door Creak.wav=door creak"}},
      {"DOOR", "Description", false, {"Door Slam.wav=Door Slam", "Door Creak.wav=door creak"}},
      {"door", "Description", true, {"Door Creak.wav=door creak"}},
      {"\u00f6", "Description", false, {}},
      {"\u00d6", "Description", true, {"Umlaut.wav=D\u00d6OR"}},
      // The empty text matches every value but NULL.
      {"",
       "Description",
       false,
       {"Door Slam.wav=Door Slam", "Door Creak.wav=door creak", "Umlaut.wav=D\u00d6OR"}},
      // Numbers match on their text form; a column name in other letter case is the same column.
      {"48", "samplerate", false, {"Door Slam.wav=48000", "Umlaut.wav=48000"}},
      {"missing", "Description", false, {}},
      // The search text is bound, never part of the statement.
      {"' OR 1=1 --", "Description", false, {}},
  };
  for (const Case& c : cases) {
    auto reply = find(c.find, c.column, c.case_sensitive);
    ASSERT_TRUE(reply) << c.find << ": " << reply.error().message;
    EXPECT_EQ(found(*reply), c.expected) << c.find << " in " << c.column;
  }
}

TEST_F(FindMetadata, CountsAndStateAfterTheSearch) {
  // Leaves a result to be lost; without it the "no-search" error at the end would prove nothing.
  ASSERT_TRUE(call("search", {{"enabled", enabled()}, {"pref", pref(Json::array())}}));
  // Removes the status events of the search above, so that the messages checked below come from
  // the metadata search.
  events_.clear();
  auto reply = find("door", "Description", false);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(found(*reply).size(), 2u);
  // The row under the Always Safe folder is found but not processed.
  std::vector<std::string> messages;
  for (const Json& status : events_.payloads("search-status")) messages.push_back(status["message"]);
  // Three rows match "door" when case is ignored: Door Slam, door creak and door kept. The last is
  // under the Always Safe folder, which makes two processed.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "3 Records Found"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "2 Records Processed"), messages.end());
  // The regular search's results are gone: re-ranking needs a new search.
  EXPECT_EQ(call("rerank_results", {{"preservationOrder", Json::array()}}).error().message, "no-search");
  // Comes after the last call, since a command that needs the state would wait for this lock.
  auto state = context_->state->lock_blocking();
  ASSERT_EQ(state->database.records.size(), 1u);
  EXPECT_EQ(state->database.records[0].size(), 2u);
  // The matched value is kept in the stored record under this internal key, while the reply gives
  // it as `value`.
  EXPECT_TRUE(state->database.records[0][0].data.contains("__velmara_value"));
}

TEST_F(FindMetadata, ReportsProcessingForEveryRowInOrder) {
  // One transaction for all the rows; otherwise each insert would be committed on its own, which
  // is far slower.
  db_->begin();
  for (int i = 0; i < 2600; ++i)
    add(fmt::format("/sfx/bulk/Hit {}.wav", i).c_str(), std::string("hit"), 48000);
  db_->commit();
  events_.clear();
  auto reply = find("hit", "Description", false);
  ASSERT_TRUE(reply) << reply.error().message;
  // All the rows come back, so no limit on the number of results applies at this size.
  EXPECT_EQ(reply->at(0).size(), 2600u);
  std::vector<std::pair<unsigned, std::string>> lines;
  for (const Json& status : events_.payloads("search-sub-status")) {
    if (status["stage"] == "Processing Records") lines.emplace_back(status["progress"], status["message"]);
  }
  // One line for each row, so none is skipped or merged, however fast they follow one another.
  ASSERT_EQ(lines.size(), 2600u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The progress is a whole percentage of the rows before this one: row 0 gives 0, row 26 gives
    // 1 and the last, 2599, gives 99. The multiplication comes first, as i / 2600 would be 0
    // throughout.
    ASSERT_EQ(lines[i], std::make_pair(static_cast<unsigned>(i * 100 / 2600),
                                       fmt::format("Processing: {}/2600 Records", i)));
  }
}

TEST_F(FindMetadata, RefusesColumnsOutsideTheTable) {
  // A misspelt name, a name with a quote and further SQL in it, SQLite's own rowid and an empty
  // name. None is a column of the table as listed, so each is refused with the name repeated
  // unchanged.
  for (const char* column : {"Descriptoin", "Description\"; DROP TABLE justinmetadata; --", "rowid", ""}) {
    auto reply = find("door", column, false);
    ASSERT_FALSE(reply) << column;
    EXPECT_EQ(reply.error().message, fmt::format("Database query failed: no such column: {}", column));
  }
  // The table is intact.
  auto reply = find("door", "Description", false);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(found(*reply).size(), 2u);

  EXPECT_EQ(call("close_db"), Json("Select Database"));
  // With no source open the error is a different one, even though the column name is valid.
  EXPECT_EQ(find("door", "Description", false).error().message,
            "error with configuration: Database is not a SQLite pool");
}

TEST_F(FindMetadata, WaitsForTheStateHeldByAnotherCommandBeforeReplying) {
  // Another command holds the state just as the reply is prepared.
  std::thread holder;
  std::promise<void> held;
  // `holder.joinable()` is true once the thread has been started, so the state is taken only one
  // time.
  events_.on_emit = [&](const test_support::RecordedEvent& e) {
    if (e.event != "search-status" || e.payload["stage"] != "Preparing results" || holder.joinable()) return;
    holder = std::thread([this, &held] {
      auto state = context_->state->lock_blocking();
      held.set_value();
      std::this_thread::sleep_for(200ms);
    });
    // Holds the search back until the other thread really has the lock. Without this the reply
    // could be ready before the state was taken.
    held.get_future().wait();
  };
  auto reply = find("door", "Description", false);
  // Shows that the event came and the thread was started. If it fails there is no thread to join,
  // so returning here does no harm.
  ASSERT_TRUE(holder.joinable());
  holder.join();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(found(*reply).size(), 2u);
}

// cancel_search reaches a running metadata search: the state is free meanwhile, and the search
// stops with "Aborted" instead of running to its end. A flag left set by that cancel does not stop
// the next search.
TEST_F(FindMetadata, ACancelStopsARunningSearch) {
  test_support::SoundminerDatabase endless(temp_.path() / "Endless.sqlite");
  make_endless(endless);
  // Opening must first run into the count limit on the endless view; a short limit keeps that wait
  // small.
  context_->count_time_limit = 100ms;
  ASSERT_TRUE(call("open_db", {{"url", endless.url()}, {"isCompare", false}}));
  std::promise<void> querying;
  events_.on_emit = [&](const test_support::RecordedEvent& e) {
    // value() throws on anything but an object, hence the check before it.
    if (e.payload.is_object() && e.payload.value("message", "") == "Querying Database...")
      querying.set_value();
  };
  // find() blocks until its reply, and this one ends only when cancelled, so it needs a thread of
  // its own.
  auto running = std::async(std::launch::async, [&] { return find("door", "Description", false); });
  querying.get_future().wait();
  // Answers while the query runs, which it could not do if the search held the state. The size is
  // 0 because the count was cut off.
  EXPECT_EQ(call("get_db_size"), Json(0));
  EXPECT_EQ(call("cancel_search"), Json("Search Canceled"));
  auto stopped = running.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Aborted");
  // The promise is already set and setting it again would throw, so the handler has to go before
  // the next metadata search.
  events_.on_emit = nullptr;

  ASSERT_TRUE(call("open_db", {{"url", db_->url()}, {"isCompare", false}}));
  // Nothing is running now, so this cancel has no search to stop. The search after it must clear
  // any such request and run to its end.
  EXPECT_EQ(call("cancel_search"), Json("Search Canceled"));
  auto reply = find("door", "Description", false);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(found(*reply).size(), 2u);
}

// Audio groups are re-marked from copies of their snapshots, each group in its stored place;
// the snapshots stay as the search left them and the internal offline marker never shows.
TEST(RerankGroups, AudioSnapshotsMarkedAgainInOrderUnderTheNewRules) {
  // Each record starts out marked Keep, so the expected marks come out right only if old marks are
  // cleared first. `offline` adds the internal marker that must not show in the result.
  const auto copy = [](std::uint64_t id, const std::string& notes, bool offline = false) {
    sources::FileRecord r;
    r.id = id;
    r.path = fmt::format("/sfx/{}.wav", id);
    r.data.set("Notes", notes);
    r.algorithm = {sources::Algorithm::Keep};
    if (offline) r.algorithm.insert(sources::Algorithm::Offline);
    return r;
  };
  LastSearch last;
  // Each group lists its whole files first and its clips second. The second group has no clips,
  // and the third has a single whole file.
  last.outcome = search::AudioGroups{{{{copy(1, "old"), copy(2, "best")}, {copy(3, "best")}},
                                      {{copy(4, "old"), copy(5, "best", true), copy(6, "old")}, {}},
                                      {{copy(7, "best")}, {copy(8, "old"), copy(9, "best")}}},
                                     sources::Algorithm::SimilarAudio};
  // A full copy made before the call, to show afterwards that the stored snapshots did not change.
  const search::AudioGroups before = std::get<search::AudioGroups>(last.outcome);
  const std::vector<preferences::PreservationLogic> rules{{"Notes", preferences::Operator::Contains, "best"}};

  const sources::RecordGroups groups = rerank_groups(last, rules);
  using sources::Algorithm;
  using Marks = std::vector<std::pair<std::uint64_t, sources::AlgorithmSet>>;
  // In the first group file 2 matches "best" and moves ahead of 1 as the keeper, while clip 3
  // matches too but is marked Subset alone. In the second, 4 and 6 tie and stay in order, and 5
  // has lost its offline marker. In the third the single whole file has no similar partner, so it
  // lacks SimilarAudio, and clip 9 is ranked before 8.
  const std::vector<Marks> expected{
      {{2, {Algorithm::SimilarAudio, Algorithm::Subset, Algorithm::Keep}},
       {1, {Algorithm::SimilarAudio, Algorithm::Subset}},
       {3, {Algorithm::Subset}}},
      {{5, {Algorithm::SimilarAudio, Algorithm::Keep}},
       {4, {Algorithm::SimilarAudio}},
       {6, {Algorithm::SimilarAudio}}},
      {{7, {Algorithm::Subset, Algorithm::Keep}}, {9, {Algorithm::Subset}}, {8, {Algorithm::Subset}}},
  };
  ASSERT_EQ(groups.size(), expected.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    ASSERT_EQ(groups[g].size(), expected[g].size()) << g;
    for (std::size_t i = 0; i < groups[g].size(); ++i) {
      EXPECT_EQ(groups[g][i].id, expected[g][i].first) << g << " " << i;
      EXPECT_EQ(groups[g][i].algorithm, expected[g][i].second) << g << " " << i;
    }
  }
  const auto& after = std::get<search::AudioGroups>(last.outcome);
  for (std::size_t g = 0; g < before.groups.size(); ++g) {
    EXPECT_EQ(after.groups[g].whole_files, before.groups[g].whole_files);
    EXPECT_EQ(after.groups[g].clips, before.groups[g].clips);
  }
  // A second call gives the same result, as it starts from the untouched snapshots and not from
  // the marks of the first.
  EXPECT_EQ(rerank_groups(last, rules), groups);
}

}  // namespace
}  // namespace velmara::commands

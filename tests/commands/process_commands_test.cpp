// remove_records through the router: argument errors, defaults, the reply, and the state it
// leaves (the copy open, the last search cleared); both runs keep processing_running set and act
// only on results of the opening that is the open source, whose rows are still as they were shown.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "commands/command_table.h"
#include "core/flags.h"
#include "sqlite/connection.h"
#include "support/recording_event_sink.h"
#include "support/reply_value.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::commands {
namespace {

namespace asio = boost::asio;

// Fixture for the two processing commands. A test opens a library under a chosen opening name,
// builds a payload that carries the same name and the paths as shown, and sends it through a
// Router. The commands compare both with the open source and its rows. The pool is joined before
// the members are destroyed, so no job outlives the state.
class ProcessCommandsTest : public ::testing::Test {
 protected:
  ProcessCommandsTest() {
    register_process_commands(*table_);
    context_->state = std::make_shared<SharedAppState>();
    context_->runtime = runtime_.get_executor();
    context_->blocking = blocking_.get_executor();
  }
  ~ProcessCommandsTest() override { blocking_.join(); }

  // Waits for the reply after running runtime_ on the test thread. The command name comes last and
  // defaults to remove_records, which most tests send.
  Result<Json> call(Json payload, std::string command = "remove_records") {
    Router router(table_, context_, serial_.get_executor(), runtime_.get_executor());
    std::promise<Result<Json>> reply;
    EXPECT_TRUE(router.invoke({std::move(command), std::move(payload)}, [&](Result<core::Reply> r) {
      reply.set_value(test_support::reply_value(std::move(r)));
    }));
    // Needed from the second call on: run() leaves the io_context stopped once its work is done,
    // and a stopped one runs no handlers.
    runtime_.restart();
    runtime_.run();
    return reply.get_future().get();
  }

  // Opens `library` as the opening named `open`, as the page's open_db does.
  void open_as(const test_support::SoundminerDatabase& library, const std::string& open) {
    auto state = context_->state->lock_blocking();
    state->database = *sources::open_source(library.url(), false);
    // Has to follow the assignment above, which replaces the whole source together with its
    // identity. The fixed name lets a test state which opening its results came from. Both steps
    // happen under one lock, so no command sees the source without that name.
    state->database.identity =
        std::make_shared<const sources::SourceIdentityToken>(sources::SourceIdentityToken{open});
  }

  std::shared_ptr<CommandTable> table_ = std::make_shared<CommandTable>();
  std::shared_ptr<CommandContext> context_ = std::make_shared<CommandContext>();
  asio::io_context serial_;
  asio::io_context runtime_;
  asio::thread_pool blocking_{1};
  test_support::TempDir dir_;
};

// The `source` part of a payload: the URL and the opening name together say which opening the
// results belong to.
Json results_source(const test_support::SoundminerDatabase& library, const std::string& open = "open-1") {
  return Json{{"url", library.url()}, {"open", open}};
}

// A remove_records payload with the required keys present and nothing to do. The default source
// names no opening, so it serves only calls that are refused before a source is needed. Tests
// change single keys from here.
Json minimal(const Json& source = Json{{"url", ""}, {"open", ""}}) {
  Json payload = Json::parse(R"({"clone": true, "cloneTag": "thinned", "records": [], "delete": "Keep",
                                 "files": [], "dualMono": [], "stripDualMono": false, "filesOnly": false,
                                 "shown": {}})");
  payload["source"] = source;
  return payload;
}

// `payload` removing the record `id` that was shown with `path`.
Json removing(Json payload, std::int64_t id, const std::string& path) {
  payload["records"].push_back(id);
  // JSON object keys are text, so record 7 is looked up as "7". An id that is to be removed needs
  // an entry here as well as in `records`.
  payload["shown"][std::to_string(id)] = path;
  return payload;
}

Json replacement(const Json& source) {
  // `data` is given in its positional form, find, replace and column first; a later test uses the
  // form with named fields. No ids are listed, so `shown` can stay empty.
  return Json{{"data", Json::parse(R"(["Rain", "Snow", "FilePath", true, false])")},
              {"source", source},
              {"shown", Json::object()}};
}

TEST_F(ProcessCommandsTest, ArgumentErrorsNameTheKey) {
  struct Case {
    std::string key;
    Json value;  // null removes the key
    std::string error;
  } cases[] = {
      {"dualMono", nullptr,
       "invalid args `dualMono` for command `remove_records`: command remove_records missing required key "
       "dualMono"},
      {"records", Json::parse("[-1]"),
       "invalid args `records` for command `remove_records`: invalid value: integer `-1`, expected u64"},
      {"delete", "Archive",
       "invalid args `delete` for command `remove_records`: invalid type: unit variant, expected newtype "
       "variant"},
      {"trimOriginals", Json::parse(R"({"Archive": ""})"),
       "invalid args `trimOriginals` for command `remove_records`: invalid value: archive folder \"\", "
       "expected an "
       "absolute folder path"},
  };
  // No source is open in this test, so these errors must be found before the command looks for
  // one. Each case starts from a new minimal payload with one key changed. `trimOriginals` is not
  // in that payload, so it is optional and is checked only when given.
  for (const auto& c : cases) {
    Json payload = minimal();
    if (c.value.is_null())
      payload.erase(c.key);
    else
      payload[c.key] = c.value;
    auto reply = call(payload);
    ASSERT_FALSE(reply) << c.key;
    EXPECT_EQ(reply.error().message, c.error);
  }
}

TEST_F(ProcessCommandsTest, RunsOnTheOpenSourceAndLeavesTheCopyOpen) {
  test_support::SoundminerDatabase library(dir_.path() / "Library.sqlite");
  // No such audio file exists. With `delete` set to Keep the run only touches the record, which is
  // why the reply has 1 removed and 0 files acted on.
  const auto id = library.add("/nowhere/a.wav");
  open_as(library, "open-1");
  Json payload = removing(minimal(results_source(library)), id, "/nowhere/a.wav");
  payload["trimDb"] = -48;
  auto reply = call(payload);
  ASSERT_TRUE(reply) << reply.error().message;
  // The copy lies beside the original, and its name is the stem, an underscore and the clone tag:
  // Library and thinned give Library_thinned.sqlite.
  const std::string copy = "sqlite://" + (dir_.path() / "Library_thinned.sqlite").string();
  // Comparing the dumped text also fixes the order of the keys, which a comparison by key would
  // not show.
  EXPECT_EQ(reply->dump(), R"({"db":")" + copy +
                               R"(","converted":[],"failed":[],"trimmed":[],"untrimmed":0,"downsampled":[],)"
                               R"("removed":1,"filesActed":0,"kept":[]})");
  // The command has replied by now, so the lock is free and the state is final: the copy, not the
  // original, is the open source.
  auto state = context_->state->lock_blocking();
  EXPECT_EQ(state->database.url, copy);
}

TEST_F(ProcessCommandsTest, ReplaceMetadataReadsItsRecordAndRepliesWhenWritten) {
  test_support::SoundminerDatabase library(dir_.path() / "Library.sqlite");
  library.add("/SFX/Rain/a.wav");
  open_as(library, "open-1");
  // `source` is absent too, yet the error is about `data`, so the record is read before the source
  // is.
  auto refused = call(Json::parse(R"({"data": {"replace": "x"}})"), "replace_metadata");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "invalid args `data` for command `replace_metadata`: missing field `find`");
  auto reply = call(replacement(results_source(library)), "replace_metadata");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "Replace Success");
  // A separate read-only connection sees committed data only, so finding the new path shows that
  // the reply came after the commit.
  auto db = sqlite::Connection::open(library.file(), {.read_only = true});
  auto path = db->prepare("SELECT FilePath FROM justinmetadata");
  ASSERT_TRUE(*path->step());
  EXPECT_EQ(path->column_text(0), "/SFX/Snow/a.wav");
}

// Another program's write lock is told in its own words, however many words the run put around
// it on the way up; the same command works once the lock ends.
TEST_F(ProcessCommandsTest, ALockedDatabaseIsAnsweredInItsOwnWords) {
  test_support::SoundminerDatabase library(dir_.path() / "Library.sqlite");
  library.add("/SFX/Rain/a.wav");
  open_as(library, "open-1");
  // The helper's own connection plays the other program. An exclusive transaction keeps the
  // command's connection from writing until the COMMIT below, which itself changes nothing.
  library.exec("BEGIN EXCLUSIVE");
  auto locked = call(replacement(results_source(library)), "replace_metadata");
  ASSERT_FALSE(locked);
  // Compared in full, so a prefix added by any layer on the way up would fail the test.
  EXPECT_EQ(locked.error().message,
            "The database is locked by another program (Soundminer?). Try again when it has finished.");
  library.exec("COMMIT");
  auto replaced = call(replacement(results_source(library)), "replace_metadata");
  ASSERT_TRUE(replaced) << replaced.error().message;
}

TEST_F(ProcessCommandsTest, BothRunsKeepTheProcessingFlagSetWhileTheyRun) {
  test_support::SoundminerDatabase library(dir_.path() / "Library.sqlite");
  const auto id = library.add("/SFX/Rain/a.wav");
  open_as(library, "open-1");
  test_support::RecordingEventSink events;
  // Atomic because events may be emitted from the pool's thread while the test thread waits.
  std::atomic<int> seen_running{0}, seen_idle{0};
  events.on_emit = [&](const test_support::RecordedEvent&) {
    // The flag is read at the moment of each event, and the event is counted on the side that
    // fits. One event sent before the flag is set or after it is cleared would raise seen_idle.
    ++(core::processing_running.load() ? seen_running : seen_idle);
  };
  context_->events = &events;

  ASSERT_TRUE(call(replacement(results_source(library)), "replace_metadata"));
  // exchange() also sets the count back to 0, so the later check needs events from the second run.
  // seen_idle is never reset and covers both runs.
  EXPECT_GT(seen_running.exchange(0), 0);
  EXPECT_FALSE(core::processing_running.load());
  // The first run changed Rain to Snow, so the record must now be shown with its new path or it
  // would be refused as changed.
  ASSERT_TRUE(call(removing(minimal(results_source(library)), id, "/SFX/Snow/a.wav")));
  EXPECT_GT(seen_running.load(), 0);
  EXPECT_EQ(seen_idle.load(), 0);
  EXPECT_FALSE(core::processing_running.load());
}

// Results name the opening they came from; a run on any other opening, a re-open of the same file
// included, is refused before the safety copy is made or a record changes.
TEST_F(ProcessCommandsTest, ResultsOfAnotherOpeningAreRefusedBeforeAnythingChanges) {
  test_support::SoundminerDatabase library(dir_.path() / "Library.sqlite");
  const auto id = library.add("/SFX/Rain/a.wav");
  test_support::SoundminerDatabase other(dir_.path() / "Other.sqlite");
  open_as(library, "open-2");
  const std::filesystem::path copy = dir_.path() / "Library_thinned.sqlite";
  // Each case breaks one part: the right file with an older opening, the right opening name with
  // another file, and the right file with no name. URL and opening name therefore both have to
  // match.
  const struct {
    const char* what;
    Json source;
  } cases[] = {
      {"an earlier opening of the same file", results_source(library, "open-1")},
      {"another database", results_source(other, "open-2")},
      {"no opening named", results_source(library, "")},
  };
  for (const auto& c : cases) {
    // With a clone the risk is a stray copy, without one it is a change to the library itself;
    // neither may happen.
    for (const bool clone : {true, false}) {
      Json payload = removing(minimal(c.source), id, "/SFX/Rain/a.wav");
      payload["clone"] = clone;
      auto removed = call(payload);
      ASSERT_FALSE(removed) << c.what;
      EXPECT_EQ(removed.error().message, "These results are from another database. Search again.") << c.what;
    }
    auto replaced = call(replacement(c.source), "replace_metadata");
    ASSERT_FALSE(replaced) << c.what;
    EXPECT_EQ(replaced.error().message, "These results are from another database. Search again.") << c.what;
    // Checked after all three calls of the case, so a copy made by any of them would show up.
    EXPECT_FALSE(std::filesystem::exists(copy)) << c.what;
    auto db = sqlite::Connection::open(library.file(), {.read_only = true});
    auto path = db->prepare("SELECT FilePath FROM justinmetadata");
    ASSERT_TRUE(*path->step()) << c.what << ": the record was removed";
    EXPECT_EQ(path->column_text(0), "/SFX/Rain/a.wav") << c.what;
  }
  // A source without an opening name was refused as another database; leaving the key out is an
  // argument error with a different text.
  auto missing = minimal();
  missing.erase("source");
  EXPECT_EQ(call(missing).error().message, "command remove_records missing required key source");
  // Only `data` is taken from the helper's payload, which leaves out `source` and `shown`.
  EXPECT_EQ(call(Json{{"data", replacement(Json()).at("data")}}, "replace_metadata").error().message,
            "command replace_metadata missing required key source");

  // The opening the results came from is processed.
  ASSERT_TRUE(call(removing(minimal(results_source(library, "open-2")), id, "/SFX/Rain/a.wav")));
  // The copy appears with the first accepted call, which also shows that the checks above looked
  // at the right path.
  EXPECT_TRUE(std::filesystem::exists(copy));
}

// The rows are read again before anything is copied or changed: one that another program gave
// another path, or deleted, refuses the whole call, for removals, file jobs and replacements alike.
TEST_F(ProcessCommandsTest, RowsThatChangedSinceTheSearchRefuseTheWholeCall) {
  test_support::SoundminerDatabase library(dir_.path() / "Library.sqlite");
  const auto rain = library.add("/SFX/Rain/a.wav");
  const auto wind = library.add("/SFX/Wind/b.wav");
  const auto door = library.add("/SFX/Door/c.wav");
  const auto cafe = library.add("/SFX/Cafe\u0301/d.wav");  // NFD; shown in NFC below
  const auto windows = library.add("C:\\e.wav");           // shown as the page joins "C:\" and "e.wav"
  open_as(library, "open-1");
  const std::filesystem::path copy = dir_.path() / "Library_thinned.sqlite";
  // Counts through a new connection each time, so it sees what has been committed to the file. A
  // failed query gives -1, which can't be taken for a count.
  auto records = [&] {
    auto db = sqlite::Connection::open(library.file(), {.read_only = true});
    auto count = db->query_int("SELECT COUNT(*) FROM justinmetadata");
    return count && *count ? **count : -1;
  };
  // Names four of the five rows: rain, cafe and windows to be removed, and wind as a file job. The
  // door row is left out and is used for the replacement below.
  auto payload = [&] {
    Json out = removing(minimal(results_source(library)), rain, "/SFX/Rain/a.wav");
    out = removing(std::move(out), cafe, "/SFX/Caf\u00e9/d.wav");
    // This is `C:\\e.wav` with two backslashes, where the row holds one. The comparison has to
    // treat the two as the same path, or every file in a drive's root would count as changed.
    out = removing(std::move(out), windows, "C:\\\\e.wav");
    out["dualMono"] =
        Json::array({Json{{"id", static_cast<std::uint64_t>(wind)}, {"path", "/SFX/Wind/b.wav"}}});
    out["stripDualMono"] = true;
    out["shown"][std::to_string(wind)] = "/SFX/Wind/b.wav";
    return out;
  };
  auto unshown = payload();
  // The wind row is named only in `dualMono`, not in `records`, and still needs its shown path.
  unshown["shown"].erase(std::to_string(wind));
  EXPECT_EQ(
      call(unshown).error().message,
      fmt::format("invalid args `shown` for command `remove_records`: no path shown for record {}", wind));

  {
    // A second connection stands in for the other program: it gives rain another path and deletes
    // wind. It closes at the end of the block, before the command runs.
    auto db = sqlite::Connection::open(library.file());
    ASSERT_TRUE(db->exec("UPDATE justinmetadata SET FilePath = '/SFX/Rain/Spare.wav' WHERE recid = " +
                         std::to_string(rain)));
    ASSERT_TRUE(db->exec("DELETE FROM justinmetadata WHERE recid = " + std::to_string(wind)));
  }
  // The two are rain, whose path differs, and wind, which is gone. The cafe and windows rows do
  // not count, although their shown text differs byte for byte from what is stored.
  const std::string refusal =
      "2 records changed since the search (another program edited the database). Search again.";
  auto removed = call(payload());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, refusal);
  EXPECT_FALSE(std::filesystem::exists(copy)) << "no safety copy is made";
  // Five rows were added and wind was deleted by hand, which leaves four.
  EXPECT_EQ(records(), 4) << "no record is removed";

  // Limited by `ids` to rain and door. Only rain has changed, so the refusal counts 1, and door is
  // held back with it.
  Json replace{
      {"data",
       {{"find", "SFX"},
        {"replace", "FX"},
        {"column", "FilePath"},
        {"case_sensitive", true},
        {"mark_dirty", false},
        {"ids", {rain, door}}}},
      {"source", results_source(library)},
      {"shown", {{std::to_string(rain), "/SFX/Rain/a.wav"}, {std::to_string(door), "/SFX/Door/c.wav"}}}};
  auto replaced = call(replace, "replace_metadata");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message,
            "1 records changed since the search (another program edited the database). Search again.");
  EXPECT_EQ(records(), 4) << "no path is replaced";

  // Rows as they were shown (in either Unicode form, a Windows path joined as the page joins it) go on.
  auto kept = payload();
  // Only the two rows that differ in spelling remain as work. The `shown` entry of the deleted
  // wind row stays in the payload and does no harm, since only rows named by a job are checked.
  kept["records"] = Json::array({cafe, windows});
  kept["shown"].erase(std::to_string(rain));
  kept["dualMono"] = Json::array();
  kept["stripDualMono"] = false;
  // Without a copy the removal acts on the library itself, which is the file records() reads: four
  // rows less two leaves rain and door.
  kept["clone"] = false;
  auto reply = call(kept);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->at("removed"), 2);
  EXPECT_EQ(records(), 2);
  // The removal made no copy, so open-1 is still the open source and the old `source` is accepted.
  // The outdated path of rain is still in `shown`, but rain is no longer among the ids.
  replace["data"]["ids"] = Json::array({door});
  ASSERT_TRUE(call(replace, "replace_metadata"));
}

}  // namespace
}  // namespace velmara::commands

// The reply bodies of open_db, search (Duplicates), rerank_results and find_metadata, byte for
// byte as they leave the page server, over a small generated library. The expected bytes live in
// tests/data/replies; the library's temporary folder is written there as @ROOT@.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <sstream>

#include "commands/command_table.h"
#include "commands/router.h"
#include "shell/page_server.h"
#include "support/running_page_server.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::commands {
namespace {

namespace asio = boost::asio;

// Drops each event, so that the test below compares reply bodies alone.
class NullSink : public core::EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

// Reads the expected reply in binary mode, so that no newline translation changes the bytes
// compared. A file that can't be opened is a non-fatal failure carrying its name, and the empty
// text returned then differs from the reply as well.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(VELMARA_REPLY_GOLDEN_DIR) + "/" + name + ".json", std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string text = bytes.str();
  // One final newline belongs to the file and not to the reply. Just one goes: a file ending in
  // two newlines still expects the first of them.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The search goes on from the start of the marker just written, so this ends only if `root` is not
// empty and does not occur inside "@ROOT@". An empty `root` would match at the same place for
// ever.
std::string with_root_marked(std::string text, const std::string& root) {
  for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at))
    text.replace(at, root.size(), "@ROOT@");
  return text;
}

class ReplyGolden : public ::testing::Test {
 protected:
  // Sets up the commands, then the router, then the server that calls it. A failed ASSERT here
  // keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    auto table = std::make_shared<CommandTable>();
    register_search_commands(*table);
    auto context = std::make_shared<CommandContext>();
    context->events = &events_;
    context->state = std::make_shared<SharedAppState>();
    context->runtime = page_server_.runtime().get_executor();
    context->blocking = blocking_.get_executor();
    // The server's runtime serves as both executors of the router. The requests of this test are
    // sent one after the other, so no order between commands is at stake.
    router_.emplace(table, context, page_server_.runtime().get_executor(),
                    page_server_.runtime().get_executor());
    shell::PageServerHandlers handlers;
    // The handler reaches the router through `this`, so the router must exist before the server
    // starts and the fixture must outlive the server's work.
    handlers.invoke = [this](std::string name, std::optional<Json> payload, shell::InvokeReply reply) {
      return router_->invoke(Invocation{std::move(name), std::move(payload)}, std::move(reply));
    };
    auto started = page_server_.start(std::move(handlers), {}, 3);
    ASSERT_TRUE(started) << started.error().message;
    auto launched = page_server_.launch();
    ASSERT_TRUE(launched) << launched.error().message;
  }
  // The server stops first, so that no new request brings work to the pool while join() waits for
  // the work already there.
  void TearDown() override {
    page_server_.stop();
    blocking_.join();
  }

  // POST /invoke/<name>: the status and the body exactly as received.
  std::pair<unsigned, std::string> invoke(const std::string& name, const Json& body) {
    return page_server_.invoke(name, body.dump());
  }

  // A file of the library, made on disk unless `present` is false.
  std::string file(const std::string& relative, bool present = true) {
    const auto path = root() / relative;
    if (present) {
      std::filesystem::create_directories(path.parent_path());
      // One byte is enough: the searches below have the switches that read audio off, and the file
      // need only exist.
      std::ofstream(path) << "x";
    }
    return path.string();
  }
  std::filesystem::path root() const { return temp_.path() / "SFX"; }

  NullSink events_;
  asio::thread_pool blocking_{2};
  test_support::RunningPageServer page_server_;
  std::optional<Router> router_;
  test_support::TempDir temp_;
};

Json rule(const char* column, const char* op, const char* variable = "") {
  return Json{{"column", column}, {"operator", op}, {"variable", variable}};
}

// Fills every preference with a fixed value except the preservation order, which is the part the
// requests vary.
Json preferences(Json rules) {
  Json p = Json::parse(R"({"columns": ["Filename"], "match_criteria": ["Filename"],
    "ignore_filetype": false, "tags": [], "autoselects": [], "waveform_search_type": "Exact",
    "fetch_waveforms": false, "similarity_threshold": 80, "batch_size": 100, "safe_folders": [],
    "safe_playlists": false})");
  p["preservation_order"] = std::move(rules);
  return p;
}

// The requests depend on their order: search needs the source that open_db opened, rerank_results
// works on what search left, and find_metadata comes last because it discards that result.
TEST_F(ReplyGolden, RepliesAreTheRecordedBytes) {
  test_support::SoundminerDatabase db(temp_.path() / "Golden.sqlite");
  auto add = [&](std::string path, std::string description, std::int64_t rate, std::string duration) {
    test_support::SoundminerRow row;
    row.filepath = std::move(path);
    row.description = std::move(description);
    row.samplerate = rate;
    row.duration = std::move(duration);
    db.add(row);
  };
  // Three rows share the name "Door Slam.wav", the match criterion, and the one under Backup has
  // no file on disk. Quotes, a tab, a backslash, a control character and non-ASCII letters in the
  // rows test how the reply text is escaped.
  add(file("Set 001/Door Slam.wav"), "Door slam, heavy \"oak\"", 48000, "0:01.250");
  add(file("Set 002/Door Slam.wav"), "", 96000, "0:01.250");
  add(file("Backup/Door Slam.wav", false), "door slam copy", 44100, "0:01.300");
  add(file("Set 001/Rain Loop.wav"), "Rain on a tin roof\twith a tab", 48000, "1:02.000");
  add(file("Archive/Rain Loop.wav"), "Rain \u2014 \u00fcn\u00efcode", 48000, "0:59.500");
  // The one row with this file name, so it has no duplicate.
  add(file("Set 003/Wind.wav"), "Wind through pines", 44100, "0:30.000");
  add(file("Set 003/Caf\u00e9 Ambience.wav"), "Caf\u00e9 murmur \\ cups", 48000, "2:00.000");
  // The space after \x01 ends the hexadecimal escape, which would otherwise take in any hex digits
  // that follow.
  add(file("Old/Caf\u00e9 Ambience.wav"), "old door \x01 tone", 44100, "2:00.000");
  add(file("Set 005/Quote \"q\".wav"), "", 48000, "0:00.100");
  add(file("Set 005/Archive/Quote \"q\".wav"), "Door \"q\" archive", 48000, "0:00.100");

  const std::string root_text = root().string();
  auto [opened_status, opened] = invoke("open_db", {{"url", db.url()}, {"isCompare", false}});
  EXPECT_EQ(opened_status, 200u);
  EXPECT_EQ(opened, golden("open_db"));

  const Json enabled = Json::parse(R"({"basic": true, "invalidpath": true, "filename": false,
    "filetags": false, "audiosuite": false, "waveform": false, "duration": false, "min_dur": 0,
    "dbcompare": false, "compare_db": "", "dual_mono": false})");
  // "Set 00" is found in the paths under Set 001, 002, 003 and 005 but not in those under Backup,
  // Old or the top-level Archive.
  const Json keep_order =
      Json::array({rule("Pathname", "Contains", "Set 00"), rule("Description", "IsNotEmpty"),
                   rule("SampleRate", "Largest"), rule("Duration", "Smallest")});
  auto [searched_status, searched] =
      invoke("search", {{"enabled", enabled}, {"pref", preferences(keep_order)}, {"folders", nullptr}});
  EXPECT_EQ(searched_status, 200u);
  EXPECT_EQ(with_root_marked(searched, root_text), golden("search"));

  const Json new_order =
      Json::array({rule("Pathname", "Contains", "Archive"), rule("SampleRate", "Smallest")});
  auto [reranked_status, reranked] = invoke("rerank_results", {{"preservationOrder", new_order}});
  EXPECT_EQ(reranked_status, 200u);
  EXPECT_EQ(with_root_marked(reranked, root_text), golden("rerank_results"));

  // Four descriptions hold "door" in some letter case, among them the copy with no file and the
  // one with a control character.
  auto [found_status, found] = invoke("find_metadata", {{"find", "door"},
                                                        {"column", "Description"},
                                                        {"caseSensitive", false},
                                                        {"pref", preferences(Json::array())}});
  EXPECT_EQ(found_status, 200u);
  EXPECT_EQ(with_root_marked(found, root_text), golden("find_metadata"));
}

}  // namespace
}  // namespace velmara::commands

// The saved-audio-data commands through the router, as the page calls them: each asynchronous
// command runs its store work on the blocking pool and replies with the page's JSON shapes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "../store/store_fixture.h"
#include "commands/command_table.h"
#include "commands/router.h"
#include "support/reply_value.h"

namespace velmara::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs the saved-audio-data commands through a Router against a real store holding 40 rows. Each
// call builds its own runtime and context, hands them the fixture's store context and blocking
// pool, and runs until the reply is in. The tests then compare the JSON or error text with the
// store file, the progress events in sink and the transfer_running flag, state that outlives a
// single call. The steps of a test therefore build on each other, as when an import adds to the
// rows that were there.
class StoreCommands : public store::testing::StoreTest {
 protected:
  // The store must be open before rows go in; the 40 rows are the base of the counts checked
  // below.
  void SetUp() override {
    open_default_store();
    add_rows(default_store(), 40);
    register_store_commands(*table);
  }

  // Invokes one command and runs the runtime until it has replied.
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    // New contexts for each call, because an io_context that has run out of work stays stopped
    // until it is restarted.
    asio::io_context serial, runtime;
    auto context = std::make_shared<CommandContext>();
    context->runtime = runtime.get_executor();
    context->blocking = blocking.get_executor();
    // The local context hides the fixture's member of the same name, hence the explicit this.
    context->store = &this->context;
    Router router(table, context, serial.get_executor(), runtime.get_executor());
    // Starts as a failure, so a command that never replies shows up as "no reply" and not as an
    // empty success.
    Result<Json> reply = fail("no reply");
    EXPECT_TRUE(router.invoke({name, std::move(args)}, [&](Result<core::Reply> r) {
      reply = test_support::reply_value(std::move(r));
    })) << name;
    // No work guard is held here: run returns once the runtime has no work left, so a command must
    // keep it busy while its store work is on the pool.
    runtime.run();
    return reply;
  }

  asio::thread_pool blocking{2};
  std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>();
};

TEST_F(StoreCommands, InfoCountsExportAndImportReplyInThePagesShapes) {
  auto info = call("velmara_info");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ((*info)["path"], default_store().string());
  EXPECT_TRUE((*info)["problem"].is_null());

  auto counts = call("velmara_counts");
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ((*counts)["fingerprints"], 40);

  fs::path exported = make_folder("backup") / "velmara.sqlite";
  auto bytes = call("velmara_export", Json{{"path", exported.string()}});
  ASSERT_TRUE(bytes) << bytes.error().message;
  // The export replies with the size in bytes of the file it wrote.
  EXPECT_EQ(bytes->get<std::uint64_t>(), fs::file_size(exported));
  // Must hold before back() is used, since back() on an empty container is undefined.
  ASSERT_FALSE(sink.events.empty());
  EXPECT_EQ(sink.events.back().name, "velmara-transfer-progress");
  // The last progress event has to reach its total, or the page would show an unfinished transfer.
  EXPECT_EQ(sink.events.back().done, sink.events.back().total);

  fs::path other = make_folder("other") / "velmara.sqlite";
  fs::copy_file(exported, other);
  // Prefixes each path, so /a.wav would become /other/a.wav and the imported rows name files the
  // store does not have yet.
  store::testing::exec_sql(other, "UPDATE files SET path = '/other' || path");
  auto imported = call("velmara_import", Json{{"path", other.string()}});
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ((*imported)["files"], 40);
  // The 40 rows already there plus 40 imported under new paths make 80.
  EXPECT_EQ((*call("velmara_counts"))["fingerprints"], 80);
}

TEST_F(StoreCommands, FailuresReachThePageAsTheirTexts) {
  auto missing = call("velmara_check_file", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "command velmara_check_file missing required key path");

  // Set by hand to imitate a transfer in progress; the export must be refused with its text and
  // not started.
  transfer_running = true;
  auto refused = call("velmara_export", Json{{"path", (make_folder("x") / "velmara.sqlite").string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "An import or export is already running.");
  transfer_running = false;

  // An empty list of roots is valid: the reply is a pair of 0 and an object with the store's path,
  // as in velmara_info.
  auto forgot = call("velmara_finish_forget", Json{{"roots", Json::array()}});
  ASSERT_TRUE(forgot) << forgot.error().message;
  EXPECT_EQ((*forgot)[0], 0);
  EXPECT_EQ((*forgot)[1]["path"], default_store().string());
}

// Hostile names answer at once with their own text and leave no transfer running: a FIFO used to
// block the import's open for ever, so every later import or export was refused as "already
// running" for the rest of the session.
TEST_F(StoreCommands, HostileFileNamesAreRefusedAtOnce) {
  const fs::path folder = make_folder("hostile");
  const fs::path fifo = folder / "fifo.sqlite";
  // Opening a FIFO to read normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path dangling = folder / "dangling.sqlite";
  // The link's target does not exist, so an export that followed the link would create
  // gone.sqlite.
  fs::create_symlink(folder / "gone.sqlite", dangling);
  // Code that treats the path as a C string would stop at the NUL and use velmara.sqlite in the
  // same folder.
  const fs::path nul = (folder / "velmara.sqlite").string() + std::string(1, '\0') + ".x";
  struct Case {
    const char* command;
    fs::path path;
    std::string message;
  };
  const std::string not_data = "This file isn't Velmara saved audio data.: ";
  // Three paths times three commands make nine cases. For the dangling link the texts differ:
  // import and check report it as broken, while export refuses any symbolic link as its target.
  for (const Case& c : {
           Case{"velmara_import", fifo, "couldn't read " + fifo.string() + ": Not a regular file"},
           Case{"velmara_import", dangling, "couldn't read " + dangling.string() + ": Broken symbolic link"},
           Case{"velmara_import", nul, "couldn't read " + nul.string() + ": The path holds a NUL character"},
           Case{"velmara_export", fifo, "couldn't replace " + fifo.string() + ": Not a regular file"},
           Case{"velmara_export", dangling, "couldn't replace " + dangling.string() + ": Is a symbolic link"},
           Case{"velmara_export", nul,
                "couldn't replace " + nul.string() + ": The path holds a NUL character"},
           Case{"velmara_check_file", fifo, not_data + "Not a regular file"},
           Case{"velmara_check_file", dangling, not_data + "Broken symbolic link"},
           Case{"velmara_check_file", nul, not_data + "The path holds a NUL character"},
       }) {
    auto reply = call(c.command, Json{{"path", c.path.string()}});
    ASSERT_FALSE(reply) << c.command << " " << c.path;
    EXPECT_EQ(reply.error().message, c.message) << c.command;
    // Checked after each case, because a flag left set would have the next import or export
    // refused as already running.
    EXPECT_FALSE(transfer_running) << c.command;
  }
  // Neither the link's target nor the name before the NUL may have been created by the refused
  // exports.
  EXPECT_FALSE(fs::exists(folder / "gone.sqlite"));
  EXPECT_FALSE(fs::exists(folder / "velmara.sqlite"));
  auto counts = call("velmara_counts");
  ASSERT_TRUE(counts) << counts.error().message;
  // The refused imports left the store's 40 rows as they were.
  EXPECT_EQ((*counts)["fingerprints"], 40);
  // An ordinary export into the same folder still works after all the refusals.
  auto exported = call("velmara_export", Json{{"path", (folder / "copy.sqlite").string()}});
  EXPECT_TRUE(exported) << exported.error().message;
}

}  // namespace
}  // namespace velmara::commands

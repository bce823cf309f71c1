// Connect AI Assistant against a temporary Claude folder: the status, the refusals in their
// order, the backup, and a settings file edited in place of being rebuilt.
#include "mcp/connect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "commands/command_table.h"
#include "mcp/link_server.h"
#include "support/fake_soundminer.h"
#include "support/temp_dir.h"

namespace velmara::mcp {
namespace {

namespace fs = std::filesystem;
namespace bp = boost::process;
using test_support::TempDir;

// Read in binary, because several tests compare the settings byte for byte.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat facts {};
  ::stat(path.c_str(), &facts);
  // Keeps the nine permission bits and drops the file type, which st_mode also holds. The struct
  // starts zeroed, so a missing file reads as mode 0.
  return facts.st_mode & 0777;
}

// Points the configuration folder at a temporary one, so Connect never sees the user's real
// settings. `dir_` is built before the constructor's body uses it. The Claude folder is not made
// here: its presence is what counts as installed, so each test that needs it creates it.
class ConnectTest : public ::testing::Test {
 protected:
  ConnectTest() { ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }
  fs::path claude() const { return dir_.path() / "Claude"; }
  fs::path settings() const { return claude() / "claude_desktop_config.json"; }
  fs::path backup() const { return claude() / "claude_desktop_config.json.bak"; }
  // Connect writes the running program as the command, which in these tests is the test binary
  // itself.
  std::string own() const { return fs::read_symlink("/proc/self/exe").string(); }
  TempDir dir_;
};

TEST_F(ConnectTest, StatusInDeclaredOrderAndTheRefusalWithoutAClaudeFolder) {
  // The count is process-wide, so it goes back to 0 as soon as the status has been read.
  mcp_connection_count = 2;
  Json status = read_connect_status();
  mcp_connection_count = 0;
  std::vector<std::string> keys;
  // The order is part of the check, and it is not alphabetical, so the status has to keep its keys
  // as they were added.
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude_installed", "claude_connected", "soundminer",
                                            "soundminer_shared", "snippet", "connections"}));
  EXPECT_EQ(status["claude_installed"], false);
  EXPECT_EQ(status["connections"], 2);
  // `dump` puts the path in quotes and escapes it, as the snippet must, so the test holds for any
  // build folder.
  EXPECT_EQ(status["snippet"],
            "{\n  \"mcpServers\": {\n    \"velmara\": {\n      \"args\": [\n        \"--mcp\"\n"
            "      ],\n      \"command\": " +
                nlohmann::json(own()).dump() + "\n    }\n  }\n}");
  auto refused = mcp_connect_claude();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Claude Desktop doesn't seem to be installed: open it once, then try again.");
  // The refusal must not create the folder, or the next status would report Claude as installed.
  EXPECT_FALSE(fs::exists(claude()));
}

TEST_F(ConnectTest, CreatesAMissingFileWithoutABackup) {
  fs::create_directories(claude());
  auto status = mcp_connect_claude();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["claude_installed"], true);
  EXPECT_EQ((*status)["claude_connected"], true);
  EXPECT_EQ((*status)["soundminer"], false);
  auto written = nlohmann::json::parse(read_text(settings()));
  EXPECT_EQ(written, nlohmann::json::parse(R"({"mcpServers": {"velmara": {"args": ["--mcp"], "command": )" +
                                           nlohmann::json(own()).dump() + "}}}"));
  // A new file is readable by its owner alone, since entries may carry keys in their environment.
  EXPECT_EQ(mode_of(settings()), 0600u);
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(ConnectTest, KeepsEveryOtherByteAndBacksUpPrivately) {
  fs::create_directories(claude());
  // The long number does not fit in 64 bits: parsed and written again it would come back as a
  // rounded floating-point value. Together with the uneven layout, it shows whether the file was
  // edited in place or rebuilt.
  const std::string old =
      "{\n  \"globalShortcut\": \"Ctrl+Space\",\n  \"big\": 123456789012345678901234567890,\n"
      "  \"mcpServers\": {\n    \"Soundminer\": {\"command\": \"/sm/SMMCPServer\"},\n"
      "    \"other\": {\"command\": \"o\", \"env\": {\"API_KEY\": \"k\"}},\n"
      "    \"velmara\": {\"command\": \"/old/velmara\", \"args\": [\"--old\"]}\n  }\n}\n";
  std::ofstream(settings()) << old;
  ::chmod(settings().c_str(), 0644);
  // An older backup that others can read is already there. It must be replaced and narrowed to
  // 0600, because the copy holds the API_KEY entry.
  std::ofstream(backup()) << "older";
  ::chmod(backup().c_str(), 0644);

  auto status = mcp_connect_claude();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["soundminer"], true);
  EXPECT_EQ((*status)["soundminer_shared"], true) << "Soundminer's own entry runs through the relay";
  EXPECT_EQ(read_text(backup()), old);
  EXPECT_EQ(mode_of(backup()), 0600u);
  EXPECT_EQ(mode_of(settings()), 0644u) << "the settings file keeps its own bits";
  // Built from the old text by exchanging just two values, so any other changed byte makes the
  // comparison fail. The new values are indented to suit their depth in the file.
  std::string expected = old;
  std::string old_entry = "{\"command\": \"/old/velmara\", \"args\": [\"--old\"]}";
  expected.replace(expected.find(old_entry), old_entry.size(),
                   "{\n      \"args\": [\n        \"--mcp\"\n      ],\n      \"command\": " +
                       nlohmann::json(own()).dump() + "\n    }");
  std::string soundminer_entry = "{\"command\": \"/sm/SMMCPServer\"}";
  expected.replace(expected.find(soundminer_entry), soundminer_entry.size(),
                   "{\n      \"args\": [\n        \"--soundminer\",\n        \"/sm/SMMCPServer\"\n      ],\n"
                   "      \"command\": " +
                       nlohmann::json(own()).dump() + "\n    }");
  EXPECT_EQ(read_text(settings()), expected);
  // By now the Soundminer entry's command names this program, so the server's path has to come
  // from the arguments. Taking the command again would make the relay start itself.
  ASSERT_TRUE(mcp_connect_claude());
  EXPECT_EQ(read_text(settings()), expected) << "a second run keeps the rerouted server path";
  EXPECT_EQ(read_text(backup()), old) << "and the backup of the user's own file";
}

// Claude Desktop's entry as the user wrote it, {command, args, env} with a bare command: rerouted,
// it names the same program the same way, with the same arguments and environment, run after
// run; a settings file that Connect did not write is backed up anew.
TEST_F(ConnectTest, TheSoundminerEntryKeepsItsOwnForm) {
  fs::create_directories(claude());
  const std::string old =
      R"({"mcpServers": {"soundminer": {"command": "SMMCPServer", "args": ["--library", "Main"], )"
      R"("env": {"PATH": "/opt/sm/bin", "SM_KEY": "k"}, "cwd": "/srv"}}})";
  std::ofstream(settings()) << old;
  // The old command and its arguments move behind "--soundminer", parted by "--" so that the
  // server's own options are not taken for the relay's. An entry without arguments gets no "--".
  // The other keys stay as they were.
  Json routed = {{"args", {"--soundminer", "SMMCPServer", "--", "--library", "Main"}},
                 {"command", own()},
                 {"env", {{"PATH", "/opt/sm/bin"}, {"SM_KEY", "k"}}},
                 {"cwd", "/srv"}};
  // The second run meets an entry that is already rerouted. It must neither wrap it again nor
  // replace the backup with a file that Connect wrote.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(mcp_connect_claude());
    Json written = Json::parse(read_text(settings()))["mcpServers"]["soundminer"];
    EXPECT_EQ(written, routed);
    EXPECT_EQ(read_text(backup()), old) << "the user's own entry stays in the backup";
  }
  // Changed by hand back to an entry of the user's: that is the file to keep now.
  const std::string own_again = R"({"mcpServers": {"soundminer": {"command": "/sm/SMMCPServer"}}})";
  std::ofstream(settings(), std::ios::trunc) << own_again;
  ASSERT_TRUE(mcp_connect_claude());
  EXPECT_EQ(read_text(backup()), own_again);
}

// Only the first Soundminer entry in name order is rerouted (its server kept, or the one found);
// with none, "soundminer" is added only when a server is found.
TEST_F(ConnectTest, ReroutesTheFirstSoundminerEntryInNameOrder) {
  fs::create_directories(claude());
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // A decoy: while it runs, its server can be found; once stopped, there is none to find.
  test_support::FakeSoundminer soundminer;
  const std::string found = soundminer.server().string();
  struct Case {
    const char* what;
    bool running;  // the decoy Soundminer runs, so its server is found
    std::string servers;
    Json expected;  // mcpServers less "velmara"
    bool shared;
  };
  // The form of a rerouted entry whose server has no arguments of its own.
  auto routed = [this](const std::string& server) {
    return Json{{"args", {"--soundminer", server}}, {"command", own()}};
  };
  // An entry counts when its name contains "soundminer" in any case, as "my soundminer" does. In
  // the first case "Soundminer" sorts before "soundminer-b" though it stands second in the file,
  // so it alone is rerouted. The 7 in a later case is not text and does not count as a path.
  const Case cases[] = {
      {"file order is not name order",
       false,
       R"({"soundminer-b": {"command": "/b"}, "Soundminer": {"command": "/a"}})",
       {{"soundminer-b", {{"command", "/b"}}}, {"Soundminer", routed("/a")}},
       true},
      {"already routed keeps its path",
       false,
       R"({"my soundminer": {"command": "/old/velmara", "args": ["--soundminer", "/kept"], "env": {}}})",
       {{"my soundminer",
         {{"args", {"--soundminer", "/kept"}}, {"command", own()}, {"env", Json::object()}}}},
       true},
      {"routed without a path takes the one found",
       true,
       R"({"soundminer": {"args": ["--soundminer"]}})",
       {{"soundminer", routed(found)}},
       true},
      {"routed without a path, none found",
       false,
       R"({"soundminer": {"args": ["--soundminer", 7]}})",
       {{"soundminer", routed("")}},
       true},
      {"no entry, a server found",
       true,
       R"({"other": {"command": "o"}})",
       {{"other", {{"command", "o"}}}, {"soundminer", routed(found)}},
       true},
      {"no entry, none found",
       false,
       R"({"other": {"command": "o"}})",
       {{"other", {{"command", "o"}}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.running) soundminer.start();
    std::ofstream(settings(), std::ios::trunc) << R"({"mcpServers": )" << c.servers << "}";
    auto status = mcp_connect_claude();
    // Stopped before the checks, because a failed ASSERT leaves the test at once.
    soundminer.stop();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ((*status)["soundminer_shared"], c.shared);
    Json servers = Json::parse(read_text(settings()))["mcpServers"];
    // Each run adds this entry, and the table lists only the others.
    servers.erase("velmara");
    EXPECT_EQ(servers, c.expected);
  }
}

TEST_F(ConnectTest, BlankFilesAreReplacedAndOtherJsonIsLeftAlone) {
  fs::create_directories(claude());
  // Only white space: treated as settings with nothing in them, yet still backed up before it is
  // replaced.
  std::ofstream(settings()) << "  \n";
  ASSERT_TRUE(mcp_connect_claude());
  EXPECT_EQ(read_text(backup()), "  \n");

  fs::remove(backup());
  // Valid JSON, but an array has no place for "mcpServers", so it is refused like broken text. The
  // backup was removed just before, so the last check shows that a refusal makes none.
  std::ofstream(settings(), std::ios::trunc) << "[\"not\", \"an object\"]";
  auto refused = mcp_connect_claude();
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message,
      "Claude Desktop's settings file isn't valid JSON, so it was left alone. Add Velmara by hand with the "
      "snippet below.");
  EXPECT_EQ(read_text(settings()), "[\"not\", \"an object\"]");
  EXPECT_FALSE(fs::exists(backup()));
}

// What the user made read-only, and a file far larger than any real settings, are left as they
// are, unread past the limit, with no backup; the status still answers.
TEST_F(ConnectTest, AReadOnlyOrHugeSettingsFileIsLeftAlone) {
  fs::create_directories(claude());
  struct Case {
    const char* what;
    std::string text;
    unsigned mode;
    std::string_view refusal;
  };
  // 17u << 20 is 17,825,792 letters. The text around them is well-formed JSON, so size is the only
  // ground for refusing it.
  const Case cases[] = {
      {"read-only", R"({"mcpServers": {}})", 0444, kReadOnlySettingsText},
      {"17 MiB", R"({"x": ")" + std::string(17u << 20, 'a') + R"("})", 0644, kLargeSettingsText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed first: an ordinary user could not open the read-only file of the turn before for
    // writing.
    fs::remove(settings());
    std::ofstream(settings()) << c.text;
    ::chmod(settings().c_str(), c.mode);
    auto refused = mcp_connect_claude();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.refusal);
    EXPECT_EQ(mode_of(settings()), c.mode);
    EXPECT_EQ(read_text(settings()), c.text);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(read_connect_status()["claude_installed"], true);
  }
}

// Both commands run on the blocking pool: they answer while the synchronous commands' thread is busy.
TEST_F(ConnectTest, TheCommandsReadTheFileOffTheSynchronousCommandsThread) {
  fs::create_directories(claude());
  auto table = std::make_shared<commands::CommandTable>();
  register_connect_commands(*table);
  auto context = std::make_shared<commands::CommandContext>();
  boost::asio::io_context serial;  // never run: a synchronous command would wait for ever
  boost::asio::io_context runtime;
  // One thread is enough, as neither command waits for the other.
  boost::asio::thread_pool blocking(1);
  context->runtime = runtime.get_executor();
  context->blocking = blocking.get_executor();
  commands::Router router(table, context, serial.get_executor(), runtime.get_executor());
  std::promise<bool> status;
  std::promise<bool> connected;
  // Both are queued before `runtime` has a thread. The callbacks refer to the promises above,
  // which therefore have to outlive the runner.
  router.invoke({"mcp_connect_status", Json::object()},
                [&](Result<core::Reply> reply) { status.set_value(bool(reply)); });
  router.invoke({"mcp_connect_claude", Json::object()},
                [&](Result<core::Reply> reply) { connected.set_value(bool(reply)); });
  // Keeps `run` from returning while the work is still on the pool and the runtime has nothing to
  // do.
  auto work = boost::asio::make_work_guard(runtime);
  std::thread runner([&] { runtime.run(); });
  auto status_answer = status.get_future();
  auto connect_answer = connected.get_future();
  // The limit turns a command that landed on the idle `serial` context into a failure; a plain
  // `get` would block for good.
  bool answered = status_answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                  connect_answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Everything is stopped and joined before the first ASSERT. A failed one returns from the test,
  // and destroying a thread that was not joined ends the process.
  work.reset();
  runtime.stop();
  runner.join();
  blocking.join();
  ASSERT_TRUE(answered) << "both answered without the synchronous commands' thread";
  EXPECT_TRUE(status_answer.get());
  EXPECT_TRUE(connect_answer.get());
}

TEST_F(ConnectTest, WritesALinkedSettingsFileAtItsTarget) {
  fs::create_directories(claude());
  // The real file lies in another folder. Replacing the file at the link's own path would turn the
  // link into a plain file and leave this one unchanged, which the two checks below would show.
  fs::path real = dir_.path() / "dotfiles/claude.json";
  fs::create_directories(real.parent_path());
  std::ofstream(real) << "{}";
  fs::create_symlink(real, settings());
  ASSERT_TRUE(mcp_connect_claude());
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_TRUE(nlohmann::json::parse(read_text(real)).contains("mcpServers"));
}

// Claude Desktop would start whatever the entry names: a path that is not text, or the kernel's
// name for a program file that is gone, is refused instead of written.
TEST(ConnectProgramPath, RefusesAPathThatIsNotTextOrNoLongerOnDisk) {
  struct Case {
    std::string target;
    const char* refusal;  // null: used as it is
  };
  // The kernel adds " (deleted)" at the very end of the path, so the same words in a folder's name
  // are accepted. The byte \xff never occurs in UTF-8, so that path could not be written as JSON
  // text.
  for (const Case& c :
       {Case{"/opt/Velmara/velmara", nullptr}, Case{"/opt/Velmara (deleted)/velmara", nullptr},
        Case{"/opt/Velmara/velmara (deleted)", "replaced or removed while it runs"},
        Case{"/opt/Vel\xffmara/velmara", "isn't valid text"}}) {
    auto path = usable_program_path(c.target);
    if (c.refusal == nullptr) {
      EXPECT_EQ(path.value(), c.target);
    } else {
      ASSERT_FALSE(path) << c.target;
      EXPECT_NE(path.error().message.find(c.refusal), std::string::npos) << path.error().message;
      EXPECT_EQ(path.error().kind, ErrorKind::refused);
    }
  }
  EXPECT_EQ(own_program_path().value(), fs::read_symlink("/proc/self/exe").string());
}

TEST_F(ConnectTest, RefusesWhileClaudeDesktopRunsButNotForTheTerminalTool) {
  fs::create_directories(claude());
  std::ofstream(settings()) << "{}";
  // Case decides: "claude" is the terminal tool and does not touch these settings, while "Claude"
  // and "claude-desktop" count as the desktop application.
  for (const char* name : {"claude", "claude-desktop", "Claude"}) {
    fs::path program = dir_.path() / "bin" / name;
    fs::create_directories(program.parent_path());
    // A copy under the decoy's name, so that the running process carries that name and path and
    // not those of sleep.
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    bp::child decoy(bp::exe = program.string(), bp::args = {"600"}, bp::std_in < bp::null);
    auto connected = mcp_connect_claude();
    // Ended before the next one starts, so a refusal can come only from the name being tried.
    decoy.terminate();
    if (std::string_view(name) == "claude") {
      EXPECT_TRUE(connected) << name;
      continue;
    }
    ASSERT_FALSE(connected) << name;
    EXPECT_EQ(
        connected.error().message,
        "Quit Claude Desktop first (Claude \u203a Quit), then click Connect again. While it's open, Claude "
        "Desktop saves over its settings file and would undo this.");
  }
}

}  // namespace
}  // namespace velmara::mcp

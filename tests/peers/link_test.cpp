// The Soundminer link against the fake server: discovery through a decoy Soundminer process,
// the handshake, answers among other lines, time-outs, tool results, and what the child inherits.
#include "peers/link.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "peers/server_process.h"
#include "support/fake_soundminer.h"

namespace velmara::peers {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test_support::FakeSoundminer;

// Writing to a child that has ended raises SIGPIPE, which by default kills the whole test program.
// Ignored, the write fails with an error instead. The comma expression is there only to run this
// before the tests start.
const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);

// PATH is cut down to the system folders so that the search along PATH, tested next, can't supply
// the answer here. The server must come from the running process.
TEST(SoundminerDiscovery, FindsTheServerBesideTheRunningBundleOnlyWhenItIsSafe) {
  ::setenv("PATH", "/usr/bin:/bin", 1);
  FakeSoundminer soundminer;
  EXPECT_EQ(find_soundminer_server(), std::nullopt);  // not running
  soundminer.start();
  EXPECT_EQ(find_soundminer_server(), soundminer.server());

  // Adding the write bit for the group, with the other bits kept, is enough for the same file to
  // be passed over.
  std::filesystem::permissions(soundminer.server(), std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(find_soundminer_server(), std::nullopt) << "a server others may change is never started";
}

// In PATH an empty entry means the working folder, just as "." does. The first search has to skip
// both and go on to the real folder.
TEST(SoundminerDiscovery, FallsBackToTheServerOnPathButNeverTheWorkingFolder) {
  FakeSoundminer soundminer;  // not running
  auto folder = soundminer.server().parent_path();
  ::setenv("PATH", (":.:" + folder.string()).c_str(), 1);
  EXPECT_EQ(find_soundminer_server(), soundminer.server());
  ::setenv("PATH", ":.", 1);
  ::chdir(folder.c_str());
  // The working folder now holds the server, and PATH names nothing else, so a result here could
  // only come from the working folder.
  EXPECT_EQ(find_soundminer_server(), std::nullopt);
}

TEST(SoundminerDiscovery, SeesAServerOfAnotherParentAsInUse) {
  FakeSoundminer soundminer;
  soundminer.start();
  // The link stays open to the end of the test, so our own server is running during both checks
  // below. Only the parent process tells it from another app's.
  auto link = open_soundminer_link(soundminer.server());
  ASSERT_TRUE(link) << link.error().message;
  EXPECT_FALSE(soundminer_server_in_use()) << "our own child is not another app's";
  test_support::OtherAppsServer other(soundminer.server());
  EXPECT_TRUE(soundminer_server_in_use());
}

// The order on the wire is fixed: initialize with id 1, the initialized notification, which has no
// id and gets no answer, and then the first call with id 2.
TEST(SoundminerLink, HandshakesWithIdOneAndKeepsOnlyStandardDescriptorsInTheChild) {
  FakeSoundminer soundminer;
  auto link = open_soundminer_link(soundminer.server());
  ASSERT_TRUE(link) << link.error().message;
  auto answer = soundminer_tool_call(*link, "get_current_database", json::object(), milliseconds(5000));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["type"], "local");
  close_soundminer_link(std::move(*link));

  auto hello = soundminer.calls("initialize");
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0].dump(),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"Velmara","version":"2.0.2"},"protocolVersion":"2025-06-18"}})");
  auto lines = soundminer.received();
  // Fewer lines would make the indexes below run past the end, so the test stops here.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(
      lines[2].text,
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"get_current_database"}})");
  auto notes = soundminer.descriptor_notes();
  ASSERT_EQ(notes.size(), 1u);
  // Only standard input, output and error are open in the child. A descriptor inherited by
  // accident could hold a file or pipe of ours open for as long as the server runs.
  EXPECT_EQ(notes[0].text, "fds 0 1 2");
}

// In the scripted replies {id} stands for the id of the request being answered. Lines that aren't
// JSON, aren't an object, or carry another id such as 99 or -2 are passed over, and waiting goes
// on. The id must also have the right type: "2" in quotes doesn't match 2, so that case runs into
// the time-out.
TEST(SoundminerLink, ReadsTheMatchingAnswerAmongOtherLines) {
  struct Case {
    const char* name;
    json script;
    std::string expected;  // the answer's dump, or the error text
  } cases[] = {
      {"banners, a notification and a stale answer first",
       {{"banner", {"Soundminer MCP ready", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}"}},
        {"before",
         {{"ping",
           {"not json", "[1]", R"({"jsonrpc":"2.0","id":99,"result":"stale"})",
            R"({"jsonrpc":"2.0","id":-2,"result":"negative"})"}}}},
        {"reply", {{"ping", R"({"jsonrpc":"2.0","id":{id},"result":{"pong":true}})"}}}},
       R"({"pong":true})"},
      {"no result member is null", {{"reply", {{"ping", R"({"jsonrpc":"2.0","id":{id}})"}}}}, "null"},
      {"an error with a message",
       {{"reply", {{"ping", R"({"jsonrpc":"2.0","id":{id},"error":{"code":1,"message":"busy"}})"}}}},
       "Soundminer: busy"},
      {"an error without a string message",
       {{"reply", {{"ping", R"({"jsonrpc":"2.0","id":{id},"error":{"code":1,"message":7}})"}}}},
       "Soundminer: error"},
      {"an id given as a string of digits never matches",
       {{"reply", {{"ping", R"({"jsonrpc":"2.0","id":"{id}","result":{}})"}}}},
       "Soundminer didn't answer in time"},
  };
  for (const Case& c : cases) {
    FakeSoundminer soundminer;
    soundminer.script(c.script);
    auto link = open_soundminer_link(soundminer.server());
    ASSERT_TRUE(link) << c.name << ": " << link.error().message;
    // Short, because the last case waits for the full time.
    auto answer = soundminer_request(*link, "ping", json::object(), milliseconds(400));
    // Success and failure are folded into one string, so a single column of the table covers both.
    EXPECT_EQ(answer ? answer->dump() : answer.error().message, c.expected) << c.name;
  }
}

// The text of a tool's result is read as JSON where it is JSON and otherwise kept as a plain
// string. An object with "ok": false is a failure even without isError. Its "error" text is used,
// or else the whole object, so the reason isn't lost.
TEST(SoundminerLink, DecodesToolResults) {
  struct Case {
    const char* name;
    json script;
    std::string expected;
  } cases[] = {
      {"a plain word is a string", {{"text", {{"t", "done"}}}}, R"("done")"},
      {"keys keep Soundminer's order", {{"text", {{"t", R"({"z":1,"a":2})"}}}}, R"({"z":1,"a":2})"},
      {"ok false with an error",
       {{"text", {{"t", R"({"ok":false,"error":"no RAM"})"}}}},
       "Soundminer: no RAM"},
      {"ok false without an error", {{"text", {{"t", R"({"ok":false})"}}}}, R"(Soundminer: {"ok":false})"},
      {"isError", {{"text", {{"t", "went wrong"}}}, {"isError", {{"t", true}}}}, "Soundminer: went wrong"},
      {"no content is empty text",
       {{"reply", {{"t", R"({"jsonrpc":"2.0","id":{id},"result":{"content":[]}})"}}}},
       R"("")"},
  };
  for (const Case& c : cases) {
    FakeSoundminer soundminer;
    soundminer.script(c.script);
    auto link = open_soundminer_link(soundminer.server());
    ASSERT_TRUE(link) << c.name << ": " << link.error().message;
    auto answer = soundminer_tool_call(*link, "t", json::object(), milliseconds(5000));
    EXPECT_EQ(answer ? answer->dump() : answer.error().message, c.expected) << c.name;
  }
}

TEST(SoundminerLink, FailsToOpenWithTheStepsText) {
  FakeSoundminer soundminer;
  // The scripted server ends instead of answering, which gives the same text as a time-out but
  // must not take as long.
  soundminer.script({{"exit", true}});
  auto gone = open_soundminer_link(soundminer.server());  // ends at once: no wait for the 10 s
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Soundminer didn't answer in time");

  auto missing = open_soundminer_link(soundminer.folder() / "no-such-server");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Couldn't start Soundminer's link: "))
      << missing.error().message;
}

// The program started is the file that was checked, even when its name is given to another file
// between the check and the start (here a script that would leave a mark).
TEST(ServerProcess, TheFileCheckedIsTheFileStarted) {
  FakeSoundminer soundminer;
  const std::filesystem::path server = soundminer.server();
  // The result has to stay tied to the file itself and not to its name, because the name is about
  // to change hands.
  auto checked = check_program(server);
  ASSERT_TRUE(checked) << checked.error().message;
  const std::filesystem::path mark = soundminer.folder() / "swapped-in ran";
  const std::filesystem::path other = soundminer.folder() / "other";
  // The unnamed stream is closed when this statement ends. Linux refuses to run a file that is
  // still open for writing, so a stream left open could hide a start of the wrong file.
  std::ofstream(other) << "#!/bin/sh\ntouch '" << mark.string() << "'\n";
  std::filesystem::permissions(other, std::filesystem::perms::owner_all);
  // From here the server's path leads to the script. Starting by path would run it and leave the
  // mark.
  std::filesystem::rename(other, server);
  auto started = spawn_checked_program(*checked, server.string(), {});
  ASSERT_TRUE(started) << started.error().message;
  // Messages are one line each, so the server needs the line end that follows to see a whole
  // request.
  std::string hello = R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{}})"
                      "\n";
  ASSERT_EQ(::write(started->input(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  // The descriptor is ours once taken, so the test closes it itself after reading one line.
  int output = started->take_output();
  std::string answer;
  char byte;
  while (::read(output, &byte, 1) == 1 && byte != '\n') answer += byte;
  ::close(output);
  EXPECT_NE(answer.find("SMMCPServer"), std::string::npos) << "the checked server answered: " << answer;
  // The process is ended before the mark is looked for, so a script that was slow to write it
  // can't slip past the check.
  started->end(milliseconds(1000));
  EXPECT_FALSE(std::filesystem::exists(mark));
}

}  // namespace
}  // namespace velmara::peers

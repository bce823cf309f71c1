// The `--soundminer` relay as Claude Desktop runs it: the built program between this test (as
// Claude, on its standard input and output) and the fake server that reaches Soundminer only
// while no other server holds its one connection, with Send to Soundminer going through the
// relay's endpoint.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "peers/line_reader.h"
#include "peers/link.h"
#include "peers/loopback.h"
#include "peers/relay_endpoint.h"
#include "peers/send_to_ram.h"
#include "runtime/admission_gate.h"
#include "support/connection_crowd.h"
#include "support/fake_soundminer.h"

extern char** environ;

namespace velmara::peers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeSoundminer;
using Clock = std::chrono::steady_clock;

const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
const RamSendOptions kNoPause{std::chrono::milliseconds(0)};
constexpr auto kPatience = std::chrono::seconds(60);

const std::string kClaudeHello =
    R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"claude-ai","version":"0.1.0"},"protocolVersion":"2025-06-18"}})";
const std::string kClaudeReady = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string tool_call(const json& id, const std::string& tool) {
  return json{{"id", id},
              {"jsonrpc", "2.0"},
              {"method", "tools/call"},
              {"params", {{"arguments", json::object()}, {"name", tool}}}}
      .dump();
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::size_t descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code gone;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", gone), end; !gone && it != end;
       it.increment(gone))
    ++count;
  return count;
}

template <class Check>
bool await(Check check) {
  for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return check();
}

// The program in `--soundminer` mode with its standard input and output on pipes.
class Relay {
 public:
  // `more`: the words after the server path, as Connect writes them.
  explicit Relay(const std::string& server, std::vector<std::string> more = {}) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {VELMARA_BINARY, "--soundminer", server};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, VELMARA_BINARY, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Relay() {
    close_input();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      exit_code();
    }
    ::close(output_);
  }

  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // The next line to Claude; none at the end of the output.
  std::optional<std::string> line() {
    for (;;) {
      if (std::size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1)
        return std::nullopt;
      char buffer[4096];
      ssize_t got = ::read(output_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  json message() {
    auto text = line();
    return text ? json::parse(*text, nullptr, false) : json();
  }
  int exit_code() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The exit code once the relay has ended by itself; none when it still runs after the patience.
  std::optional<int> ended() {
    if (!await([&] { return !alive(pid_); })) return std::nullopt;
    return exit_code();
  }
  int input() const { return input_; }
  // Claude's handshake, answered by the server through the relay.
  void shake_hands() {
    send(kClaudeHello);
    json hello = message();
    EXPECT_EQ(hello["id"], 0);
    EXPECT_EQ(hello["result"]["serverInfo"]["name"], "SMMCPServer");
    send(kClaudeReady);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool exited_ = false;
  std::string pending_;
};

class SoundminerRelayTest : public ::testing::Test {
 protected:
  SoundminerRelayTest() {
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("XDG_CONFIG_HOME", (soundminer_.folder() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (soundminer_.folder() / "data").c_str(), 1);
    // Claude Desktop is set up to share Soundminer: without the relay, "link_in_use_other".
    fs::create_directories(soundminer_.folder() / "config/Claude");
    std::ofstream(soundminer_.folder() / "config/Claude/claude_desktop_config.json")
        << R"({"mcpServers":{"soundminer":{"command":"/v","args":["--soundminer","/s"]}}})";
    soundminer_.start();
  }
  fs::path endpoint() const { return relay_endpoint_path(); }
  std::string log_text() const {
    std::ifstream in(soundminer_.folder() / "data/Velmara/Logs/Velmara.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The server processes that talked, by the order they first did.
  std::vector<int> servers() const {
    std::vector<int> pids;
    for (const auto& line : soundminer_.received())
      if (std::find(pids.begin(), pids.end(), line.pid) == pids.end()) pids.push_back(line.pid);
    return pids;
  }
  std::vector<std::string> paths(std::size_t count) const {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back("/media/me/sfx/" + std::to_string(i) + ".wav");
    return list;
  }
  FakeSoundminer soundminer_;
};

TEST_F(SoundminerRelayTest, ClaudeAndSendToSoundminerShareTheOneConnection) {
  // A notification of the server's just before it answers Velmara's readiness check.
  soundminer_.script(
      {{"delay_ms", {{"search_audio", 300}}},
       {"before", {{"get_current_database", {R"({"jsonrpc":"2.0","method":"notifications/message"})"}}}}});
  Relay relay(soundminer_.server().string());
  relay.shake_hands();
  auto published = read_live_relay_endpoint(endpoint());
  ASSERT_TRUE(published) << "published before Claude had its answer";
  EXPECT_EQ(published->pid, relay.pid());

  // Claude's call in flight (answered 300 ms late) while Velmara's arrive.
  relay.send(tool_call(7, "search_audio"));
  auto sent =
      std::async(std::launch::async, [this] { return send_to_soundminer_ram(paths(3), true, kNoPause); });
  auto reply = sent.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->dump(), R"({"added":3,"failed":0,"ok":true})");

  // Claude sees its own answers and the server's notifications (before each of Velmara's two
  // get_current_database answers), nothing of Velmara's.
  std::multiset<std::string> to_claude;
  relay.close_input();
  while (auto line = relay.line()) to_claude.insert(*line);
  const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/message"})";
  EXPECT_EQ(
      to_claude,
      (std::multiset<std::string>{
          notification, notification,
          R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"{\"results\":[]}","type":"text"}],"isError":false}})"}));
  EXPECT_EQ(relay.exit_code(), 0);

  ASSERT_EQ(servers().size(), 1u) << "one server for both";
  EXPECT_EQ(soundminer_.calls("initialize").size(), 1u) << "Velmara's handshake stays in the relay";
  EXPECT_EQ(soundminer_.calls("notifications/initialized").size(), 1u);
  std::vector<json> ids;
  for (const auto& call : soundminer_.calls("tools/call")) ids.push_back(call["id"]);
  ASSERT_EQ(ids.size(), 7u);
  EXPECT_EQ(ids[0], 7);
  std::set<json> velmaras(ids.begin() + 1, ids.end());
  EXPECT_EQ(velmaras.size(), 6u);
  for (const json& id : velmaras)
    EXPECT_TRUE(id.is_string() && id.get<std::string>().starts_with("velmara-relay-")) << id;
  EXPECT_FALSE(fs::exists(endpoint())) << "withdrawn at the end";
  EXPECT_FALSE(alive(servers()[0])) << "the server ended and was reaped";
  EXPECT_EQ(log_text().find(published->token), std::string::npos) << "the token is never logged";
}

TEST_F(SoundminerRelayTest, ThroughARelayAnUnreachableSoundminerIsNeverAnotherAppsLink) {
  soundminer_.script(
      {{"text", {{"get_current_database", R"({"ok":false,"error":"Soundminer is not reachable"})"}}}});
  Relay relay(soundminer_.server().string());
  relay.shake_hands();
  auto reply = send_to_soundminer_ram(paths(1), false, kNoPause);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "Soundminer: Soundminer is not reachable");
  EXPECT_EQ(soundminer_.calls("get_current_database").size(), 4u) << "four attempts, as without a relay";
  EXPECT_EQ(soundminer_.calls("initialize").size(), 1u);
}

TEST_F(SoundminerRelayTest, EndsWithClaudesInputOrWithTheServerAndWithdrawsItsEndpoint) {
  soundminer_.script({{"exit_on", "quit"}});
  for (bool server_ends : {false, true}) {
    SCOPED_TRACE(server_ends ? "the server ends" : "Claude closes its input");
    std::filesystem::remove(soundminer_.folder() / "received.log");
    Relay relay(soundminer_.server().string());
    relay.shake_hands();
    ASSERT_TRUE(read_live_relay_endpoint(endpoint()));
    if (server_ends)
      relay.send(tool_call(1, "quit"));
    else
      relay.close_input();
    EXPECT_EQ(relay.line(), std::nullopt) << "Claude's output ends";
    EXPECT_EQ(relay.exit_code(), 0);
    EXPECT_FALSE(fs::exists(endpoint()));
    EXPECT_TRUE(await([&] { return !alive(servers().at(0)); }));
  }
}

TEST_F(SoundminerRelayTest, AKilledRelayLeavesAStaleEndpointThatSendToSoundminerIgnores) {
  int relays_server = 0;
  {
    Relay relay(soundminer_.server().string());
    relay.shake_hands();
    relays_server = servers().at(0);
    ::kill(relay.pid(), SIGKILL);
    EXPECT_EQ(relay.exit_code(), 128 + SIGKILL);
  }
  EXPECT_TRUE(fs::exists(endpoint())) << "nothing removed it";
  EXPECT_EQ(read_live_relay_endpoint(endpoint()), std::nullopt);
  // Its server leaves with its input; Soundminer's connection is free again.
  ASSERT_TRUE(await([&] { return !alive(relays_server); }));
  auto reply = send_to_soundminer_ram(paths(1), false, kNoPause);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(servers().size(), 2u) << "Send to Soundminer started a server of its own, as without a relay";
}

// Two Claude Desktops (or a restart that overlaps) start two relays: the second waits for the
// first, then takes the endpoint over, so Send to Soundminer reaches the server that now holds
// Soundminer's connection.
TEST_F(SoundminerRelayTest, ASecondRelayWaitsForTheFirstAndThenServesSendToSoundminer) {
  Relay first(soundminer_.server().string());
  first.shake_hands();
  Relay second(soundminer_.server().string());
  second.shake_hands();
  second.send(tool_call(3, "get_current_database"));
  EXPECT_EQ(second.message()["result"]["content"][0]["text"],
            R"({"ok":false,"error":"Soundminer is not reachable: another app holds its connection"})")
      << "its server finds Soundminer's connection taken";
  auto published = read_live_relay_endpoint(endpoint());
  ASSERT_TRUE(published);
  EXPECT_EQ(published->pid, first.pid());
  EXPECT_NE(log_text().find(fmt::format("another relay (process {}) serves Send to Soundminer", first.pid())),
            std::string::npos);
  auto reply = send_to_soundminer_ram(paths(1), false, kNoPause);
  EXPECT_TRUE(reply) << reply.error().message;
  const int firsts_server = servers().at(0);
  first.close_input();
  EXPECT_EQ(first.exit_code(), 0);
  ASSERT_TRUE(await([&] {
    auto live = read_live_relay_endpoint(endpoint());
    return live && live->pid == second.pid();
  })) << "the second relay took the endpoint over";
  EXPECT_FALSE(alive(firsts_server));
  reply = send_to_soundminer_ram(paths(2), false, kNoPause);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->dump(), R"({"added":2,"failed":0,"ok":true})");
  EXPECT_EQ(servers().size(), 2u) << "through the second relay's server, none of Send to Soundminer's own";
  second.close_input();
  EXPECT_EQ(second.exit_code(), 0);
  EXPECT_FALSE(fs::exists(endpoint())) << "the second withdrew it in turn";
}

TEST_F(SoundminerRelayTest, AConnectionWithoutTheTokenGetsNothing) {
  Relay relay(soundminer_.server().string());
  relay.shake_hands();
  auto published = read_live_relay_endpoint(endpoint());
  ASSERT_TRUE(published);
  std::string wrong = published->token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  for (const std::string& first_line :
       {wrong + "\n" + kClaudeHello + "\n", std::string("\n"), std::string()}) {
    int socket = connect_loopback(published->port, std::chrono::seconds(5));
    ASSERT_GE(socket, 0);
    send_all(socket, first_line);
    ::shutdown(socket, SHUT_WR);
    char byte;
    EXPECT_EQ(::read(socket, &byte, 1), 0) << "closed without an answer";
    ::close(socket);
  }
  EXPECT_EQ(soundminer_.calls("initialize").size(), 1u);
  auto reply = send_to_soundminer_ram(paths(1), false, kNoPause);
  EXPECT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(log_text().find(published->token), std::string::npos);
  EXPECT_NE(log_text().find("Soundminer relay: a connection was refused: wrong token"), std::string::npos);
}

TEST_F(SoundminerRelayTest, AServerPathThatCannotRunStartsNothing) {
  fs::path changeable = soundminer_.folder() / "changeable/SMMCPServer";
  fs::create_directories(changeable.parent_path());
  fs::copy_file(soundminer_.server(), changeable);
  fs::permissions(changeable, fs::perms::group_write, fs::perm_options::add);
  struct Case {
    std::string path;
    std::string reason;
  } const cases[] = {
      {"", "no program was named"},
      {(soundminer_.folder() / "none").string(), "No such file or directory"},
      {changeable.string(), "others may change it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Relay relay(c.path);
    relay.send(kClaudeHello);
    relay.send(kClaudeReady);
    relay.send(tool_call("x", "get_current_database"));
    relay.close_input();
    for (const json& id : {json(0), json("x")}) {
      json answer = relay.message();
      EXPECT_EQ(answer["id"], id);
      EXPECT_EQ(answer["error"]["message"],
                "Couldn't start Soundminer's server program \"" + c.path + "\": " + c.reason)
          << answer;
    }
    EXPECT_EQ(relay.line(), std::nullopt) << "the notification is not answered";
    EXPECT_EQ(relay.exit_code(), 1);
  }
  EXPECT_TRUE(soundminer_.received().empty()) << "nothing was started";
  EXPECT_FALSE(fs::exists(endpoint()));
}

// Another local user's crowd of connections that never send the token, each opened again as soon
// as the relay closes it (made by a child that became "nobody" when the test runs as root; by
// this user otherwise, as the relay cannot tell users apart): Send to Soundminer still gets in
// every time.
class Crowd {
 public:
  Crowd(std::uint16_t port, std::size_t size) {
    if (::geteuid() != 0) {
      ::testing::Test::RecordProperty("crowd", "this user's: not root, so no second user to run it");
      own_ = std::make_unique<test_support::ConnectionCrowd>(port, size, "");
      ready_ = own_->await_opened(size);
      return;
    }
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
      test_support::ConnectionCrowd crowd(port, size, "");
      if (!crowd.await_opened(size)) ::_exit(1);
      (void)!::write(ready[1], "1", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ready_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~Crowd() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t child_ = -1;
  std::unique_ptr<test_support::ConnectionCrowd> own_;
  bool ready_ = false;
};

// A few connections (more than the relay admits with the token), and more than it holds waiting
// for theirs, so that the oldest waiting gives way to every newer one.
TEST_F(SoundminerRelayTest, ACrowdWithoutTheTokenNeverKeepsSendToSoundminerOut) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const std::size_t held = runtime::waiting_share(files.rlim_max, 64);  // as the relay holds them
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  Relay relay(soundminer_.server().string());
  relay.shake_hands();
  auto published = read_live_relay_endpoint(endpoint());
  ASSERT_TRUE(published);
  for (std::size_t size : {std::size_t{16}, held + 64}) {
    SCOPED_TRACE(size);
    ASSERT_LT(size + 64, files.rlim_cur) << "room for the crowd";
    Crowd crowd(published->port, size);
    ASSERT_TRUE(crowd.ready()) << "the crowd holds its connections";
    if (size > held) {
      ASSERT_TRUE(await([&] { return descriptors(relay.pid()) >= held; })) << "the relay holds its fill";
    }
    for (int send = 0; send < 12; ++send) {
      auto reply = send_to_soundminer_ram(paths(1), false, kNoPause);
      EXPECT_TRUE(reply) << "send " << send << ": " << reply.error().message;
    }
  }
}

// The server path as another user could bend it: a link of theirs, a folder of theirs, or a
// folder they may write (where they could swap the link at any moment) is refused with its
// reason; links of this user are followed, each checked.
TEST_F(SoundminerRelayTest, APathThatAnotherUserCouldBendIsRefused) {
  const fs::path base = soundminer_.folder() / "paths";
  const fs::path server = soundminer_.server();
  fs::create_directories(base / "shared");
  fs::permissions(base / "shared", fs::perms::all);
  fs::create_symlink(server, base / "shared/SMMCPServer");
  fs::create_directories(base / "mine");
  fs::create_symlink("../mine/step", base / "mine/SMMCPServer");
  fs::create_symlink(server, base / "mine/step");
  struct Case {
    fs::path path;
    std::string reason;  // empty: started
  };
  std::vector<Case> cases = {
      {base / "shared/SMMCPServer", "others may change the folder " + (base / "shared").string()},
      {base / "mine/SMMCPServer", ""},
  };
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    fs::create_directories(base / "links");
    fs::create_symlink(server, base / "links/SMMCPServer");
    ASSERT_EQ(::lchown((base / "links/SMMCPServer").c_str(), uid, static_cast<gid_t>(-1)), 0);
    cases.push_back(
        {base / "links/SMMCPServer", "another user owns the link " + (base / "links/SMMCPServer").string()});
    fs::create_directories(base / "theirs");
    fs::copy_file(server, base / "theirs/SMMCPServer");
    ASSERT_EQ(::chown((base / "theirs").c_str(), uid, static_cast<gid_t>(-1)), 0);
    cases.push_back(
        {base / "theirs/SMMCPServer", "another user owns the folder " + (base / "theirs").string()});
  } else {
    ::testing::Test::RecordProperty("other_users_paths",
                                    "not root: no link or folder of another user to plant");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Relay relay(c.path.string());
    if (c.reason.empty()) {
      relay.shake_hands();
      relay.close_input();
      EXPECT_EQ(relay.exit_code(), 0);
      continue;
    }
    relay.send(kClaudeHello);
    relay.close_input();
    EXPECT_EQ(relay.message()["error"]["message"],
              "Couldn't start Soundminer's server program \"" + c.path.string() + "\": " + c.reason);
    EXPECT_EQ(relay.exit_code(), 1);
  }
  EXPECT_EQ(servers().size(), 1u) << "only the one reached through this user's own links ran";
}

// A server that never reads: Claude's lines beyond what a pipe holds, then its input closed, end
// the relay all the same; lines past the relay's bound end it by themselves, with a line in the log.
TEST_F(SoundminerRelayTest, AServerThatStopsReadingNeverHoldsTheRelay) {
  soundminer_.script({{"linger", true}});
  const std::string line = tool_call(1, std::string(64 * 1024, 'x'));
  for (bool close_input : {true, false}) {
    SCOPED_TRACE(close_input ? "Claude closes its input" : "Claude goes on writing");
    std::future<void> written;  // ends after the relay, which a failed check leaves to be killed
    Relay relay(soundminer_.server().string());
    ASSERT_EQ(relay.line(), "ready");
    std::size_t lines = close_input ? 8 : 200;  // 512 KiB; 12.8 MiB
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) text += line + "\n";
    written = std::async(std::launch::async, [input = relay.input(), text = std::move(text)] {
      for (std::string_view rest = text; !rest.empty();) {
        ssize_t wrote = ::write(input, rest.data(), rest.size());
        if (wrote <= 0) return;  // the relay ended
        rest.remove_prefix(static_cast<std::size_t>(wrote));
      }
    });
    if (close_input) {
      ASSERT_EQ(written.wait_for(kPatience), std::future_status::ready) << "the relay reads on";
      relay.close_input();
    }
    auto code = relay.ended();
    ASSERT_TRUE(code) << "the relay still runs";
    EXPECT_EQ(*code, close_input ? 0 : 1);
    written.wait();
    auto started = soundminer_.descriptor_notes();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(await([&] { return !alive(started[0].pid); }));
    std::filesystem::remove(soundminer_.folder() / "received.log");
  }
  EXPECT_NE(log_text().find("Soundminer relay: the server stopped reading its input"), std::string::npos);
}

// SIGTERM (Claude's client, 2 s after closing the input), SIGINT and SIGHUP end the relay and every
// process of its server's group: here a script that runs the server as a child of its own, a
// server that goes on when its input ends.
TEST_F(SoundminerRelayTest, EachEndingSignalEndsTheServersWholeGroup) {
  const fs::path script = soundminer_.folder() / "wrapper/SMMCPServer";
  fs::create_directories(script.parent_path());
  // A job of a script has /dev/null for its input unless it is given another.
  std::ofstream(script) << "#!/bin/sh\nexec 9<&0\n\"" << soundminer_.server().string()
                        << "\" \"$@\" <&9 9<&- &\nwait\n";
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  soundminer_.script({{"linger", true}});
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::sigabbrev_np(signal));
    std::filesystem::remove(soundminer_.folder() / "received.log");
    Relay relay(script.string());
    ASSERT_EQ(relay.line(), "ready");
    auto started = soundminer_.descriptor_notes();
    ASSERT_EQ(started.size(), 1u);
    const int server = started[0].pid;
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    int wrapper = 0;
    fields >> state >> wrapper;
    ASSERT_NE(wrapper, relay.pid()) << "the server runs under the script";
    ASSERT_TRUE(alive(wrapper));
    ASSERT_EQ(::kill(relay.pid(), signal), 0);
    EXPECT_EQ(relay.ended(), 128 + signal);
    EXPECT_TRUE(await([&] { return !alive(server) && !alive(wrapper); }))
        << "nothing of the server outlives the relay";
    EXPECT_NE(log_text().find(std::string("Soundminer relay: SIG") + ::sigabbrev_np(signal) + " came"),
              std::string::npos);
  }
}

// The entry as Connect writes it for {"command": "SMMCPServer", "args": [...], "env": {...}}, started
// as Claude Desktop starts it (the entry's env over its own): the bare name is found on PATH and the
// server gets its arguments, "--mcp" among them, and its environment.
TEST_F(SoundminerRelayTest, ABareServerNameIsFoundOnPathAndGetsItsArgumentsAndEnvironment) {
  ::setenv("PATH", (soundminer_.server().parent_path().string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("SM_LIBRARY", "Main", 1);
  ::setenv("FAKE_SM_SHOW_ENV", "SM_LIBRARY", 1);
  Relay relay("SMMCPServer", {"--", "--library", "Main", "--mcp"});
  relay.shake_hands();
  relay.close_input();
  EXPECT_EQ(relay.exit_code(), 0);
  ::unsetenv("FAKE_SM_SHOW_ENV");
  ::unsetenv("SM_LIBRARY");
  auto notes = soundminer_.descriptor_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, R"(fds 0 1 2 args ["--library","Main","--mcp"] env SM_LIBRARY=Main)");

  Relay nowhere("NoSuchServer");
  nowhere.send(kClaudeHello);
  nowhere.close_input();
  EXPECT_EQ(nowhere.message()["error"]["message"],
            "Couldn't start Soundminer's server program \"NoSuchServer\": not found in the folders of PATH");
}

// A token holder's line past the relay's bound is answered as unreadable and skipped, never held
// whole; the connection goes on.
TEST_F(SoundminerRelayTest, AnOverlongLineOfAConnectionIsSkippedNotHeld) {
  Relay relay(soundminer_.server().string());
  relay.shake_hands();
  auto published = read_live_relay_endpoint(endpoint());
  ASSERT_TRUE(published);
  int socket = connect_loopback(published->port, std::chrono::seconds(5));
  ASSERT_GE(socket, 0);
  std::string lines = published->token + "\n" + std::string(9u << 20, ' ') + "\n" +
                      R"({"id":5,"jsonrpc":"2.0","method":"initialize","params":{}})" + "\n";
  auto sent = std::async(std::launch::async, [&] { return send_all(socket, lines); });
  LineReader reader(socket, 1 << 20, false);
  std::string line;
  ASSERT_EQ(reader.next(line), LineReader::Status::line);
  EXPECT_EQ(
      line,
      R"({"error":{"code":-32700,"message":"Parse error: line longer than 8388608 bytes"},"id":null,"jsonrpc":"2.0"})");
  ASSERT_EQ(reader.next(line), LineReader::Status::line);
  EXPECT_EQ(json::parse(line)["id"], 5);
  EXPECT_TRUE(sent.get());
  ::close(socket);
}

}  // namespace
}  // namespace velmara::peers

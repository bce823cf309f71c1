// The desktop application as a process (VELMARA_WINDOW=none), started with a desktop session's
// descriptor limit of 1,024 and its standard output a small pipe that is read only up to the
// "Velmara UI:" line: local processes crowding both of its servers, and a search over files that
// make the decoder complain, never keep the page's commands from answering.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/security.h"
#include "support/audio_files.h"
#include "support/connection_crowd.h"
#include "support/desktop_app.h"
#include "support/page_session.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::size_t count_entries(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
       it.increment(error))
    ++count;
  return count;
}

// The client sockets of the crowds and the application's own share no limit, but ours must
// hold them: room for both crowds and the tests' own connections.
void raise_own_descriptor_limit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

class RunningApp {
 public:
  RunningApp() {
    raise_own_descriptor_limit();
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::vector<std::string> env{"PATH=" + path};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    // A pipe of 4 KiB: a few of the decoder's lines would fill it.
    auto spawned = test_support::spawn_desktop_app(VELMARA_BINARY, home_.path(), env, 4096);
    if (spawned) app_ = *spawned;
  }
  ~RunningApp() {
    if (app_.pid > 0) {
      ::kill(app_.pid, SIGKILL);
      ::waitpid(app_.pid, nullptr, 0);
    }
    if (app_.stdout_fd >= 0) ::close(app_.stdout_fd);
  }

  // Reads standard output up to the end of the "Velmara UI:" line, then never again; trades the
  // launch for the page's session.
  ::testing::AssertionResult launch() {
    if (app_.pid <= 0) return ::testing::AssertionFailure() << "velmara did not start";
    const auto launch = test_support::read_launch(app_.stdout_fd);
    if (!launch) return ::testing::AssertionFailure() << launch.error().message;
    port_ = launch->port;
    auto session = test_support::open_page_session(port_, launch->token);
    if (!session) return ::testing::AssertionFailure() << session.error().message;
    session_ = *session;
    return ::testing::AssertionSuccess();
  }

  // The link's port and token from the endpoint file, once the link server has written it.
  std::pair<std::uint16_t, std::string> link_endpoint() const {
    const auto endpoint = test_support::await_link_endpoint(home_.path());
    if (!endpoint) return {0, ""};
    return {endpoint->port, endpoint->token};
  }

  // POST /invoke/<name> on a new connection: the status and body, or 0 when there was no answer
  // within two minutes.
  std::pair<unsigned, std::string> invoke(const std::string& name, const Json& args) const {
    asio::io_context io;
    tcp::socket socket(io);
    beast::error_code error;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), error);
    if (error) return {0, error.message()};
    timeval limit{120, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    http::request<http::string_body> request{http::verb::post, "/invoke/" + name, 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port_));
    request.set(http::field::cookie, session_.cookie);
    request.set(std::string(shell::kPageKeyHeader), session_.page_key);
    request.set(http::field::content_type, "application/json");
    request.body() = args.dump();
    request.prepare_payload();
    http::write(socket, request, error);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (!error) http::read(socket, buffer, response, error);
    if (error) return {0, error.message()};
    return {response.result_int(), response.body()};
  }

  // Bytes the application wrote to standard output after its start-up line.
  int unread_stdout() const {
    int waiting = 0;
    ::ioctl(app_.stdout_fd, FIONREAD, &waiting);
    return waiting;
  }

  pid_t pid() const { return app_.pid; }
  std::uint16_t port() const { return port_; }
  const fs::path& home() const { return home_.path(); }

 private:
  test_support::TempDir home_;
  test_support::DesktopApp app_;
  std::uint16_t port_ = 0;
  test_support::PageSession session_;
};

// "Max open files" soft and hard limits from /proc/<pid>/limits.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  constexpr std::string_view kName = "Max open files";
  while (std::getline(in, line)) {
    if (!line.starts_with(kName)) continue;
    std::istringstream fields(line.substr(kName.size()));
    std::pair<std::string, std::string> limits;
    fields >> limits.first >> limits.second;
    return limits;
  }
  return {};
}

TEST(RunningApp, PageCommandsAnswerWhileLocalProcessesCrowdBothServers) {
  RunningApp app;
  ASSERT_TRUE(app.launch());
  auto [soft, hard] = open_file_limits(app.pid());
  EXPECT_EQ(soft, hard) << "the descriptor limit raised at start";
  auto [link_port, token] = app.link_endpoint();
  ASSERT_NE(link_port, 0) << "the endpoint file";

  test_support::ConnectionCrowd page_crowd(
      app.port(), 300, fmt::format("POST /invoke/os_info HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", app.port()));
  test_support::ConnectionCrowd link_crowd(link_port, 1100, "");
  ASSERT_TRUE(page_crowd.await_opened(300))
      << "the page server's crowd: " << page_crowd.opened() << " opened";
  ASSERT_TRUE(link_crowd.await_opened(1100))
      << "the link server's crowd: " << link_crowd.opened() << " opened";

  for (int i = 0; i < 10; ++i) {
    for (const char* command : {"os_info", "get_current_version", "get_db_size"}) {
      auto [status, body] = app.invoke(command, Json::object());
      ASSERT_EQ(status, 200u) << command << " " << i << ": " << body;
    }
  }
  // Where the raised limit gives each server's waiting connections an eighth of it with room for
  // its crowd, both crowds are held whole (closed for room, they would only be opened again).
  const std::uint64_t hard_limit =
      hard == "unlimited" ? UINT64_MAX : std::strtoull(hard.c_str(), nullptr, 10);
  if (hard_limit >= 8 * 1100) {
    const fs::path descriptors = "/proc/" + std::to_string(app.pid()) + "/fd";
    bool held = false;
    for (int i = 0; i < 6000 && !held; ++i) {
      held = count_entries(descriptors) >= 1400;
      if (!held) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(held) << count_entries(descriptors) << " descriptors open";
  }

  // An assistant with the token still links and is answered.
  asio::io_context io;
  tcp::socket assistant(io);
  assistant.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), link_port));
  asio::write(assistant, asio::buffer(token + "\n{\"id\":1,\"method\":\"ping\"}\n"));
  asio::streambuf answer;
  std::size_t length = asio::read_until(assistant, answer, '\n');
  EXPECT_EQ(std::string(asio::buffers_begin(answer.data()), asio::buffers_begin(answer.data()) + length),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// MPEG audio with stretches of noise written over it: the decoder logs a line for nearly every
// frame it cannot read. Read through a Soundminer database: a folder search keeps no record of a
// file that no codec of ours reads.
void write_hostile_files(const fs::path& folder, int count) {
  fs::create_directories(folder);
  fs::path clean = folder / "clean.mp2";
  test_support::run_command(
      fmt::format("ffmpeg -v error -y -f lavfi -i sine=d=3 -c:a mp2 -b:a 192k '{}'", clean.string()));
  auto bytes = test_support::read_file(clean);
  fs::remove(clean);
  std::mt19937 noise(7);
  for (int n = 0; n < count; ++n) {
    auto hostile = bytes;
    for (std::size_t at = 600 + static_cast<std::size_t>(n); at < hostile.size(); at += 300)
      for (std::size_t i = at; i < std::min(at + 40, hostile.size()); ++i)
        hostile[i] = static_cast<std::uint8_t>(noise());
    test_support::write_file(folder / fmt::format("hostile {:02}.mp2", n), hostile);
  }
}

TEST(RunningApp, ASearchOverFilesTheDecoderComplainsAboutAnswersThoughNobodyReadsStdout) {
  RunningApp app;
  ASSERT_TRUE(app.launch());
  const fs::path folder = app.home() / "SFX";
  write_hostile_files(folder, 24);
  ASSERT_EQ(count_entries(folder), 24u) << "ffmpeg made the files";
  test_support::SoundminerDatabase library(app.home() / "Library.sqlite");
  for (const auto& entry : fs::directory_iterator(folder)) library.add(entry.path().string());

  auto opened = app.invoke("open_db", {{"url", library.url()}, {"isCompare", false}});
  ASSERT_EQ(opened.first, 200u) << opened.second;
  Json enabled = Json::parse(R"({"basic": false, "invalidpath": false, "filename": false, "filetags": false,
      "audiosuite": false, "waveform": true, "duration": false, "min_dur": 0, "dbcompare": false,
      "compare_db": "", "dual_mono": true})");
  Json pref = Json::parse(R"({"columns": [], "match_criteria": ["Filename"], "ignore_filetype": false,
      "tags": [], "autoselects": [], "waveform_search_type": "Exact", "fetch_waveforms": false,
      "similarity_threshold": 80, "batch_size": 100, "safe_folders": [], "safe_playlists": false,
      "preservation_order": []})");
  auto [status, body] = app.invoke("search", {{"enabled", enabled}, {"pref", pref}});
  EXPECT_EQ(status, 200u) << body;
  EXPECT_EQ(app.unread_stdout(), 0) << "nothing after the start-up line goes to standard output";

  // The decoder's complaints went to the log instead.
  std::string log;
  for (const auto& entry : fs::directory_iterator(app.home() / ".local/share/Velmara/Logs")) {
    std::ifstream in(entry.path());
    log += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find("ffmpeg"), std::string::npos) << log;
}

}  // namespace
}  // namespace velmara::desktop

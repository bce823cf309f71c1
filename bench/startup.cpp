// Start-up against an empty C program's exec to exit, measured side by side in each round: exec of
// velmara in VELMARA_WINDOW=none mode to its "Velmara UI:" line and to the first successful GET /
// with the session cookie, and `velmara --measure-dual-mono` on an empty folder to its exit. Then
// the invoke round trip of a trivial command over the loopback socket against a plain HTTP echo on
// the same server. Prints medians, the differences and ratios, and the load average.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/codecs/decoder_helper.h"
#include "commands/args.h"
#include "commands/router.h"
#include "shell/page_server.h"
#include "shell/security.h"
#include "support/page_session.h"
#include "support/report.h"

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using velmara::bench::load_average;
using velmara::bench::median;

// One keep-alive client connection.
struct Client {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
  std::string host;
  velmara::test_support::PageSession session;

  Client(std::uint16_t port, velmara::test_support::PageSession page)
      : host(fmt::format("127.0.0.1:{}", port)), session(std::move(page)) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  http::status send(http::verb verb, const std::string& target, const std::string& body = "") {
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, host);
    request.set(http::field::cookie, session.cookie);
    request.set(std::string(velmara::shell::kPageKeyHeader), session.page_key);
    request.keep_alive(true);
    request.body() = body;
    request.prepare_payload();
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response.result();
  }
};

// "1.23 0.98 0.75": the load averages over 1, 5 and 15 minutes.

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One process started with posix_spawn, its standard output on a pipe.
struct Spawned {
  pid_t pid = 0;
  int out = -1;
  Clock::time_point start;
  double cpu_ms = -1;  // user and system time, once reaped

  Spawned(const std::string& binary, std::vector<std::string> args, std::vector<std::string> env_text) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    start = Clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    out = pipe_ends[0];
  }
  ~Spawned() {
    stop();
    if (out >= 0) ::close(out);
  }
  // Reaps the process, returning its wait status, or -1.
  int reap() {
    int status = 0;
    rusage usage{};
    if (pid <= 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
    pid = 0;
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    return status;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    reap();
  }
  // Milliseconds from exec to exit, -1 when it failed.
  double wait_for_exit() {
    int status = reap();
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms_since(start) : -1;
  }
};

// Wall-clock and processor milliseconds of one launch.
struct Launch {
  double wall_ms = -1;
  double cpu_ms = -1;
};

struct DesktopStartup {
  Launch to_line;          // exec to the "Velmara UI:" line; its processor time runs to the kill
  double to_page_ms = -1;  // exec to the first served page
};

// velmara in VELMARA_WINDOW=none mode: the line, the launch, then GET / with the session cookie.
DesktopStartup desktop_startup(const fs::path& home) {
  Spawned velmara(VELMARA_BINARY, {}, {"HOME=" + home.string(), "VELMARA_WINDOW=none", "PATH=/usr/bin:/bin"});
  DesktopStartup times;
  std::string text;
  std::optional<velmara::test_support::LaunchLine> launch;
  char chunk[512];
  while (!launch) {
    ssize_t got = ::read(velmara.out, chunk, sizeof chunk);
    if (got <= 0) return times;
    text.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; !launch && (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1))
      launch = velmara::test_support::read_launch_line(std::string_view(text).substr(0, end));
  }
  times.to_line.wall_ms = ms_since(velmara.start);
  auto port = launch->port;
  auto session = velmara::test_support::open_page_session(port, launch->token);
  if (session) {
    Client client(port, std::move(*session));
    if (client.send(http::verb::get, "/") == http::status::ok) times.to_page_ms = ms_since(velmara.start);
  }
  velmara.stop();
  times.to_line.cpu_ms = velmara.cpu_ms;
  return times;
}

Launch run_to_exit(const std::string& binary, std::vector<std::string> args, const fs::path& home) {
  Spawned process(binary, std::move(args), {"HOME=" + home.string(), "PATH=/usr/bin:/bin"});
  double wall = process.wait_for_exit();
  return {wall, process.cpu_ms};
}

// The three start-ups side by side, round after round. The first round warms the page cache and
// creates the store and the log, so the rounds time a usual launch, not the first one.
void startup_side_by_side() {
  fs::path root = fs::temp_directory_path() / fmt::format("velmara-bench-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "home");
  fs::create_directories(root / "empty");
  std::vector<double> empty, empty_cpu, line, line_cpu, page, measure, measure_cpu;
  constexpr int kRounds = 15;
  for (int round = -1; round < kRounds; ++round) {
    Launch empty_run = run_to_exit(EMPTY_PROGRAM, {}, root / "home");
    DesktopStartup desktop = desktop_startup(root / "home");
    Launch measure_run =
        run_to_exit(VELMARA_BINARY, {"--measure-dual-mono", (root / "empty").string()}, root / "home");
    if (round < 0) continue;
    if (empty_run.wall_ms < 0 || desktop.to_page_ms < 0 || measure_run.wall_ms < 0) {
      std::fprintf(stderr, "start-up round %d failed\n", round);
      continue;
    }
    empty.push_back(empty_run.wall_ms);
    empty_cpu.push_back(empty_run.cpu_ms);
    line.push_back(desktop.to_line.wall_ms);
    line_cpu.push_back(desktop.to_line.cpu_ms);
    page.push_back(desktop.to_page_ms);
    measure.push_back(measure_run.wall_ms);
    measure_cpu.push_back(measure_run.cpu_ms);
  }
  fs::remove_all(root);
  if (empty.empty()) return;
  double base = median(empty);
  std::printf("start-up, %zu rounds side by side (medians; processor time is user + system):\n",
              empty.size());
  std::printf("  empty C program, exec to exit:                         %6.1f ms, processor %5.1f ms\n", base,
              median(empty_cpu));
  auto against_empty = [&](const char* what, const std::vector<double>& wall,
                           const std::vector<double>& cpu) {
    std::printf(
        "  %-53s %6.1f ms, processor %5.1f ms: +%.1f ms over the empty program (aim <= 50), load average "
        "%s\n",
        what, median(wall), median(cpu), median(wall) - base, load_average().c_str());
  };
  against_empty("none mode, exec to \"Velmara UI:\":", line, line_cpu);
  against_empty("--measure-dual-mono on an empty folder, exec to exit:", measure, measure_cpu);
  std::printf("  none mode, exec to the first served page:              %6.1f ms (aim < 300 ms)\n",
              median(page));
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  startup_side_by_side();

  // In-process server: "echo" answers on the connection's thread; get_current_version goes
  // through the router and its serial executor.
  asio::io_context runtime, serial;
  auto runtime_work = asio::make_work_guard(runtime);
  auto serial_work = asio::make_work_guard(serial);
  auto table = std::make_shared<velmara::commands::CommandTable>();
  table->add_sync(
      "get_current_version",
      [](const velmara::commands::Args&,
         velmara::commands::CommandContext&) -> velmara::Result<velmara::Json> { return "2.0.2"; });
  velmara::commands::Router router(table, std::make_shared<velmara::commands::CommandContext>(),
                                   serial.get_executor(), runtime.get_executor());
  velmara::shell::PageServerHandlers handlers;
  handlers.invoke = [&router](std::string name, std::optional<velmara::Json> payload,
                              velmara::shell::InvokeReply reply) {
    if (name == "echo") {
      reply(payload ? *payload : velmara::Json());
      return true;
    }
    return router.invoke({std::move(name), std::move(payload)}, std::move(reply));
  };
  std::string token(64, 'a');
  auto server = velmara::shell::PageServer::start(runtime, {0, token}, handlers);
  if (!server) return 1;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { runtime.run(); });
  std::thread serial_thread([&] { serial.run(); });

  std::uint16_t port = (*server)->port();
  auto session = velmara::test_support::open_page_session(port, token);
  if (!session) return 1;
  Client client(port, std::move(*session));
  auto measure = [&](const std::string& target) {
    for (int i = 0; i < 200; ++i) client.send(http::verb::post, target, "{}");
    std::vector<double> samples;
    for (int i = 0; i < 2000; ++i) {
      auto start = Clock::now();
      client.send(http::verb::post, target, "{}");
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return median(samples);
  };
  double echo = measure("/invoke/echo");
  double command = measure("/invoke/get_current_version");
  std::printf("invoke round trip (get_current_version): median %.1f us (aim < 1000 us)\n", command);
  std::printf("plain HTTP echo on the same server:      median %.1f us\n", echo);
  std::printf("ratio invoke / echo: %.2f, %s\n", command / echo, load_average().c_str());
  server->reset();
  runtime.stop();
  serial.stop();
  for (auto& t : threads) t.join();
  serial_thread.join();
  return 0;
}

// The running application (VELMARA_WINDOW=none, started with a desktop session's descriptor
// limit of 1,024) under local processes that crowd both its servers: 300 connections to the page
// server that each sent half a header and 1,100 idle connections to the assistant link without the
// token, every one the servers close opened again at once. The median latency of a page command
// (os_info, as the page sends it) on an idle application and while the crowds are held, in
// alternating phases, on a kept-alive connection and on a new connection each. Prints both
// medians, their ratio (aim: within 2x) and the load average, the connections the servers closed,
// and the application's resident memory idle and crowded.
#include <signal.h>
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
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/security.h"
#include "support/connection_crowd.h"
#include "support/desktop_app.h"
#include "support/page_session.h"
#include "support/report.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using velmara::bench::load_average;
using velmara::bench::median;

// The process's resident memory in MiB, from /proc/<pid>/status.
double resident_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

struct App {
  pid_t pid = 0;
  std::uint16_t port = 0;
  velmara::test_support::PageSession session;
  std::uint16_t link_port = 0;
};

App start_app(const fs::path& home) {
  auto spawned = velmara::test_support::spawn_desktop_app(VELMARA_BINARY, home, {"PATH=/usr/bin:/bin"});
  if (!spawned) give_up(spawned.error().message);
  App app;
  app.pid = spawned->pid;
  const auto launch = velmara::test_support::read_launch(spawned->stdout_fd);
  ::close(spawned->stdout_fd);  // nothing more is written there
  if (!launch) give_up(launch.error().message);
  app.port = launch->port;
  auto page = velmara::test_support::open_page_session(app.port, launch->token);
  if (!page) give_up(page.error().message);
  app.session = *page;
  const auto endpoint = velmara::test_support::await_link_endpoint(home);
  if (!endpoint) give_up("no endpoint file");
  app.link_port = endpoint->port;
  return app;
}

// Microseconds per os_info: `rounds` on one kept-alive connection, or on a new one each.
std::vector<double> time_commands(const App& app, int rounds, bool new_connection_each) {
  asio::io_context io;
  http::request<http::string_body> request{http::verb::post, "/invoke/os_info", 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", app.port));
  request.set(http::field::cookie, app.session.cookie);
  request.set(std::string(velmara::shell::kPageKeyHeader), app.session.page_key);
  request.set(http::field::content_type, "application/json");
  request.keep_alive(true);
  request.body() = "{}";
  request.prepare_payload();
  auto connect = [&] {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), app.port));
    return socket;
  };
  std::vector<double> samples;
  tcp::socket kept = connect();
  beast::flat_buffer buffer;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    tcp::socket fresh(io);
    if (new_connection_each) fresh = connect();
    tcp::socket& socket = new_connection_each ? fresh : kept;
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (response.result() != http::status::ok)
      give_up(fmt::format("os_info failed: {}", response.result_int()));
  }
  return samples;
}

}  // namespace

int main() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  char pattern[] = "/tmp/velmara-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) give_up("mkdtemp");
  const fs::path home = pattern;
  App app = start_app(home);

  constexpr int kPhases = 5;
  constexpr int kRounds = 300;
  time_commands(app, 200, false);  // warm-up
  std::vector<double> idle_kept, idle_fresh, crowded_kept, crowded_fresh;
  auto append = [](std::vector<double>& to, std::vector<double> from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  std::size_t page_closed = 0;
  std::size_t link_closed = 0;
  double idle_resident = 0;
  double crowded_resident = 0;
  for (int phase = 0; phase < kPhases; ++phase) {
    append(idle_kept, time_commands(app, kRounds, false));
    append(idle_fresh, time_commands(app, kRounds, true));
    if (phase == 0) idle_resident = resident_mib(app.pid);
    {
      velmara::test_support::ConnectionCrowd page_crowd(
          app.port, 300, fmt::format("POST /invoke/os_info HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", app.port));
      velmara::test_support::ConnectionCrowd link_crowd(app.link_port, 1100, "");
      if (!page_crowd.await_opened(300) || !link_crowd.await_opened(1100))
        give_up("the crowds did not gather");
      time_commands(app, 100, false);
      append(crowded_kept, time_commands(app, kRounds, false));
      append(crowded_fresh, time_commands(app, kRounds, true));
      crowded_resident = std::max(crowded_resident, resident_mib(app.pid));
      page_closed += page_crowd.closed_by_server();
      link_closed += link_crowd.closed_by_server();
    }
    time_commands(app, 100, false);  // the servers have seen the crowds leave
  }

  std::printf("os_info on a kept-alive connection: idle app %.1f us, crowded %.1f us\n", median(idle_kept),
              median(crowded_kept));
  std::printf("  ratio %.2f (aim <= 2), %s\n", median(crowded_kept) / median(idle_kept),
              load_average().c_str());
  std::printf("os_info on a new connection each:   idle app %.1f us, crowded %.1f us\n", median(idle_fresh),
              median(crowded_fresh));
  std::printf("  ratio %.2f (aim <= 2), %s\n", median(crowded_fresh) / median(idle_fresh),
              load_average().c_str());
  std::printf(
      "over %d crowds (300 half-open page connections, 1,100 idle link connections): the servers "
      "closed %zu and %zu that the crowds opened again\n",
      kPhases, page_closed, link_closed);
  std::printf(
      "the app's resident memory: idle before the first crowd %.1f MiB, most while crowded %.1f MiB\n",
      idle_resident, crowded_resident);

  ::kill(app.pid, SIGKILL);
  ::waitpid(app.pid, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}

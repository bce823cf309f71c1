// The page server under a crowd of idle connections: the median latency of a normal invoke on an
// idle server and while 1,000 idle connections are open (the page server keeps up to its cap and
// closes the oldest idle ones to make room), in alternating phases. Each is measured twice: on one
// kept-alive connection, as a page sends, and on a new connection per invoke, which goes through
// the cap. Prints both medians, their ratio (aim: within 2x) and the load average.
#include "shell/page_server.h"

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shell/security.h"
#include "support/page_session.h"
#include "support/report.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using velmara::bench::load_average;
using velmara::bench::median;

struct Page {
  std::uint16_t port;
  velmara::test_support::PageSession session;

  http::request<http::string_body> invoke_request() const {
    http::request<http::string_body> request{http::verb::post, "/invoke/get_current_version", 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    request.set(http::field::cookie, session.cookie);
    request.set(std::string(velmara::shell::kPageKeyHeader), session.page_key);
    request.set(http::field::content_type, "application/json");
    request.keep_alive(true);
    request.body() = "{}";
    request.prepare_payload();
    return request;
  }
  tcp::socket connect(asio::io_context& io) const {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return socket;
  }
};

// Microseconds per invoke: `rounds` on one kept-alive connection, or on a new one each.
std::vector<double> time_invokes(const Page& page, int rounds, bool new_connection_each) {
  asio::io_context io;
  auto request = page.invoke_request();
  std::vector<double> samples;
  tcp::socket kept = page.connect(io);
  beast::flat_buffer buffer;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    tcp::socket fresh(io);
    if (new_connection_each) fresh = page.connect(io);
    tcp::socket& socket = new_connection_each ? fresh : kept;
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (response.result() != http::status::ok) {
      std::fprintf(stderr, "invoke failed: %u\n", response.result_int());
      std::exit(1);
    }
  }
  return samples;
}

}  // namespace

int main() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, std::max<rlim_t>(files.rlim_cur, 4096));
  setrlimit(RLIMIT_NOFILE, &files);

  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  velmara::shell::PageServerHandlers handlers;
  handlers.invoke = [](std::string name, std::optional<velmara::Json>, velmara::shell::InvokeReply reply) {
    if (name != "get_current_version") return false;
    reply(velmara::Json("2.0.2"));
    return true;
  };
  std::string token(64, 'a');
  auto server = velmara::shell::PageServer::start(runtime, {0, token}, handlers);
  if (!server) return 1;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { runtime.run(); });
  const std::uint16_t port = (*server)->port();
  auto session = velmara::test_support::open_page_session(port, token);
  if (!session) return 1;
  Page page{port, std::move(*session)};

  // Idle and crowded phases alternate, so that warming up and the machine's load drift weigh on
  // both sides alike; each side's median is over all its phases.
  constexpr int kPhases = 5;
  constexpr int kRounds = 400;
  time_invokes(page, 200, false);  // warm-up
  std::vector<double> idle_kept, idle_fresh, crowded_kept, crowded_fresh;
  auto append = [](std::vector<double>& to, std::vector<double> from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  for (int phase = 0; phase < kPhases; ++phase) {
    append(idle_kept, time_invokes(page, kRounds, false));
    append(idle_fresh, time_invokes(page, kRounds, true));

    asio::io_context crowd_io;
    std::vector<tcp::socket> crowd;
    for (int i = 0; i < 1000; ++i) crowd.push_back(page.connect(crowd_io));
    time_invokes(page, 200, false);  // the crowd is accepted before the measured rounds
    append(crowded_kept, time_invokes(page, kRounds, false));
    append(crowded_fresh, time_invokes(page, kRounds, true));
    crowd.clear();
    time_invokes(page, 200, false);  // the server has seen the crowd leave
  }
  const auto counts = (*server)->counters();

  std::printf("invoke on a kept-alive connection: idle server %.1f us, with 1,000 idle connections %.1f us\n",
              median(idle_kept), median(crowded_kept));
  std::printf("  ratio %.2f (aim <= 2), %s\n", median(crowded_kept) / median(idle_kept),
              load_average().c_str());
  std::printf("invoke on a new connection each:   idle server %.1f us, with 1,000 idle connections %.1f us\n",
              median(idle_fresh), median(crowded_fresh));
  std::printf("  ratio %.2f (aim <= 2), %s\n", median(crowded_fresh) / median(idle_fresh),
              load_average().c_str());
  std::printf("server over %d crowds: %zu idle connections closed to make room, %zu refused at the cap\n",
              kPhases, counts.idle_closed, counts.refused_at_cap);

  server->reset();
  work.reset();
  runtime.stop();
  for (auto& thread : threads) thread.join();
  return 0;
}

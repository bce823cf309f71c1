// Start-up to the first served page (exec of velmara in VELMARA_WINDOW=none mode until the first
// successful GET / with the session cookie), and the invoke round trip of a trivial command over
// the loopback socket against a plain HTTP echo on the same server. Prints medians and the ratio.
#include <signal.h>
#include <spawn.h>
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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commands/args.h"
#include "commands/router.h"
#include "shell/page_server.h"
#include "shell/security.h"

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One keep-alive client connection.
struct Client {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
  std::string host;
  std::string cookie;

  Client(std::uint16_t port, std::string cookie_header) : host(fmt::format("127.0.0.1:{}", port)), cookie(std::move(cookie_header)) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  http::status send(http::verb verb, const std::string& target, const std::string& body = "") {
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, host);
    if (!cookie.empty()) request.set(http::field::cookie, cookie);
    request.keep_alive(true);
    request.body() = body;
    request.prepare_payload();
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response.result();
  }
};

double startup_ms() {
  fs::path home = fs::temp_directory_path() / fmt::format("velmara-bench-{}", ::getpid());
  fs::remove_all(home);
  fs::create_directories(home);
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env_text = {"HOME=" + home.string(), "VELMARA_WINDOW=none", "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char binary[] = VELMARA_BINARY;
  char* argv[] = {binary, nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, binary, &actions, nullptr, argv, env.data()) != 0) return -1;
  ::close(out[1]);
  std::string text;
  std::smatch match;
  std::regex line("Velmara UI: http://127\\.0\\.0\\.1:(\\d+)/\\?t=([0-9a-f]{64})");
  char chunk[512];
  while (!std::regex_search(text, match, line)) {
    ssize_t got = ::read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  double elapsed = -1;
  if (!match.empty()) {
    auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
    Client client(port, velmara::shell::cookie_name(port) + "=" + match[2].str());
    if (client.send(http::verb::get, "/") == http::status::ok)
      elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  fs::remove_all(home);
  return elapsed;
}

}  // namespace

int main() {
  std::vector<double> startups;
  startup_ms();  // warm-up: page cache, dynamic loader
  for (int i = 0; i < 9; ++i) startups.push_back(startup_ms());
  std::printf("start-up to first served page: median %.1f ms (aim < 300 ms)\n", median(startups));

  // In-process server: "echo" answers on the connection's thread; get_current_version goes
  // through the router and its serial executor.
  asio::io_context runtime, serial;
  auto runtime_work = asio::make_work_guard(runtime);
  auto serial_work = asio::make_work_guard(serial);
  auto table = std::make_shared<velmara::commands::CommandTable>();
  table->add_sync("get_current_version", [](const velmara::commands::Args&, velmara::commands::CommandContext&)
                                             -> velmara::Result<velmara::Json> { return "2.0.2"; });
  velmara::commands::Router router(table, std::make_shared<velmara::commands::CommandContext>(), serial.get_executor(),
                                   runtime.get_executor());
  velmara::shell::PageServerHandlers handlers;
  handlers.invoke = [&router](std::string name, std::optional<velmara::Json> payload, velmara::shell::InvokeReply reply) {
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
  Client client(port, velmara::shell::cookie_name(port) + "=" + token);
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
  std::printf("ratio invoke / echo: %.2f\n", command / echo);
  server->reset();
  runtime.stop();
  serial.stop();
  for (auto& t : threads) t.join();
  serial_thread.join();
  return 0;
}

// The page server's reading of a request head, from the socket as a browser or any local process
// sends it: the input is written to a running server on a loopback port (the text HOST becomes
// the server's host and port, TOKN its launch token, so the checks can be passed as well as
// failed) and its answer read until it closes the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "shell/page_server.h"
#include "shell/security.h"

using namespace velmara;

namespace {

struct Server {
  boost::asio::io_context runtime;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{runtime.get_executor()};
  std::unique_ptr<shell::PageServer> server;
  std::string token;
  std::thread thread;

  Server() {
    auto made = shell::new_launch_token();
    if (!made) std::abort();
    token = *made;
    shell::PageServerHandlers handlers;
    handlers.invoke = [](std::string name, std::optional<Json>, shell::InvokeReply reply) {
      if (name != "echo") return false;
      reply(core::Reply(Json("ok")));
      return true;
    };
    handlers.log = [](std::string_view, std::string_view) {};
    handlers.render_page = [](std::string_view html) { return std::string(html); };
    shell::PageServerLimits limits;
    limits.header_timeout = std::chrono::milliseconds(2000);
    limits.body_timeout = std::chrono::milliseconds(2000);
    limits.write_timeout = std::chrono::milliseconds(2000);
    auto started =
        shell::PageServer::start(runtime, shell::PageServerOptions{0, token, limits}, std::move(handlers));
    if (!started) std::abort();
    server = std::move(*started);
    thread = std::thread([this] { runtime.run(); });
    thread.detach();  // serves until the process ends
  }
};

Server& server() {
  static Server* running = new Server;  // never ends: its thread serves for the whole process
  return *running;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& running = server();
  std::string request(reinterpret_cast<const char*>(data), size);
  replace_all(request, "HOST", "127.0.0.1:" + std::to_string(running.server->port()));
  replace_all(request, "TOKN", running.token);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(running.server->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    ::shutdown(fd, SHUT_WR);
    char answer[4096];
    while (::recv(fd, answer, sizeof answer, 0) > 0) {
    }
  }
  ::close(fd);
  return 0;
}

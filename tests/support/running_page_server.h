// A page server on loopback with runtime threads of its own, and the page's side of it for the
// tests that talk to one: the launch traded for the session, requests and WebSockets with the
// page's cookie and key, and awaits on the server's state (woken by the server, never polled).
// Included by a few test files only: it brings Beast in.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "shell/page_server.h"
#include "support/page_session.h"

namespace velmara::test_support {

class RunningPageServer {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  using Page = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  RunningPageServer() = default;
  RunningPageServer(const RunningPageServer&) = delete;
  RunningPageServer& operator=(const RunningPageServer&) = delete;
  ~RunningPageServer();

  // Starts the server on `runtime_threads` threads; the launch is not traded yet. `handlers.changed`
  // is taken by the awaits.
  Result<void> start(shell::PageServerHandlers handlers, shell::PageServerLimits limits = {},
                     int runtime_threads = 2);
  // GET /?t=TOKEN as the page's first request: its answer, whose session goes with what follows.
  Result<Response> launch();
  // The server, then its runtime threads, stopped; safe to call twice.
  void stop();

  boost::asio::io_context& runtime() { return runtime_; }
  shell::PageServer& server() { return *server_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const PageSession& session() const { return session_; }
  std::string host() const;
  std::string origin() const { return "http://" + host(); }

  boost::asio::ip::tcp::socket connect(boost::asio::io_context& client) const;
  // One request on a new connection, with the session's cookie and page key unless `with_session`
  // is false; a header given empty is removed.
  Response request(boost::beast::http::verb verb, const std::string& target, const std::string& body = "",
                   const std::map<std::string, std::string>& headers = {}, bool with_session = true) const;
  // POST /invoke/<name> with `body` as written: the status and the body as received.
  std::pair<unsigned, std::string> invoke(const std::string& name, const std::string& body) const;
  // A page's WebSocket, upgraded with the session (and the page's Origin).
  Page open_page(boost::asio::io_context& client, const std::string& target = "/ws") const;

  // Waits until `check` holds, woken whenever the server's pages or counters change; false after
  // `limit` without it.
  bool await(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool await_pages(std::size_t count);

 private:
  void notify();

  boost::asio::io_context runtime_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{runtime_.get_executor()};
  std::unique_ptr<shell::PageServer> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::string token_;
  PageSession session_;
  std::mutex changes_mutex_;
  std::condition_variable changes_;
};

}  // namespace velmara::test_support

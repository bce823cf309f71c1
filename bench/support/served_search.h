// The search commands served as the desktop serves them, for the benchmarks that time a command
// as the page waits for it: the real router, command table and page server on loopback, a page
// connected to the event socket, and a request timed from its first byte to the last byte of the
// reply. The reply is counted and hashed as it arrives, never kept.
#pragma once

#include <fmt/format.h>
#include <sys/socket.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.h"
#include "commands/router.h"
#include "report.h"
#include "shell/page_server.h"
#include "shell/security.h"
#include "store/store_context.h"
#include "support/page_session.h"

namespace velmara::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The `search` arguments a fresh page sends: {"duplicates", "audio_exact", "audio_similar"}, each
// {"enabled", "pref"}, read from bench/page_search_defaults.json (checked against the page by its
// tests).
inline Json page_search_defaults() {
  std::ifstream in(VELMARA_PAGE_SEARCH_DEFAULTS);
  Json parsed = Json::parse(in, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("audio_similar")) {
    std::fprintf(stderr, "cannot read %s\n", VELMARA_PAGE_SEARCH_DEFAULTS);
    std::exit(1);
  }
  return parsed;
}

// What came back for one request: the body is counted and hashed as it arrives, never kept, so
// the process's memory is the server's; both run at memory speed, so the reading page is never
// what holds the reply back.
struct Received {
  unsigned status = 0;
  std::size_t bytes = 0;
  std::size_t records = 0;  // `{"id":` openings
  std::uint64_t digest = 0;
  double seconds = 0;
};

class BodyCounter {
 public:
  explicit BodyCounter(Received& out) : out_(out), hash_(XXH3_createState()) { XXH3_64bits_reset(hash_); }
  ~BodyCounter() { XXH3_freeState(hash_); }
  BodyCounter(const BodyCounter&) = delete;
  BodyCounter& operator=(const BodyCounter&) = delete;

  void add(std::string_view bytes) {
    XXH3_64bits_update(hash_, bytes.data(), bytes.size());
    // An opening split between the previous piece and this one starts in `tail_`.
    std::string seam = tail_;
    seam.append(bytes.substr(0, kOpening.size() - 1));
    out_.records += count(seam) + count(bytes);
    tail_.append(bytes.substr(bytes.size() - std::min(bytes.size(), kOpening.size() - 1)));
    tail_.erase(0, tail_.size() - std::min(tail_.size(), kOpening.size() - 1));
    out_.bytes += bytes.size();
    out_.digest = XXH3_64bits_digest(hash_);
  }

 private:
  static constexpr std::string_view kOpening = "{\"id\":";
  static std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (auto at = text.find(kOpening); at != std::string_view::npos; at = text.find(kOpening, at + 1)) ++n;
    return n;
  }
  Received& out_;
  XXH3_state_t* hash_;
  std::string tail_;  // the piece's last bytes, fewer than an opening
};

// The router with the search command group behind the page server, wired as the desktop wires
// them, and a page listening on the event socket.
class ServedSearch {
 public:
  // `store`, when given, is the saved-data store the searches use and fill.
  explicit ServedSearch(store::StoreContext* store = nullptr) {
    auto table = std::make_shared<commands::CommandTable>();
    commands::register_search_commands(*table);
    auto context = std::make_shared<commands::CommandContext>();
    context->events = &events_;
    context->state = std::make_shared<commands::SharedAppState>();
    context->runtime = runtime_.get_executor();
    context->blocking = blocking_.get_executor();
    context->search_thread = searching_.get_executor();
    context->store = store;
    router_.emplace(table, context, runtime_.get_executor(), runtime_.get_executor());
    shell::PageServerHandlers handlers;
    handlers.invoke = [this](std::string name, std::optional<Json> payload, shell::InvokeReply reply) {
      return router_->invoke(commands::Invocation{std::move(name), std::move(payload)}, std::move(reply));
    };
    auto started =
        shell::PageServer::start(runtime_, shell::PageServerOptions{0, token_}, std::move(handlers));
    if (!started) {
      std::fprintf(stderr, "page server: %s\n", started.error().message.c_str());
      std::exit(1);
    }
    server_ = std::move(*started);
    // The launch below is answered by the runtime's threads.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { runtime_.run(); });
    auto session = test_support::open_page_session(server_->port(), token_);
    if (!session) {
      std::fprintf(stderr, "page server: %s\n", session.error().message.c_str());
      std::exit(1);
    }
    session_ = std::move(*session);
    events_.server = server_.get();
    page_ = std::jthread([this](std::stop_token stop) { listen_as_page(stop); });
    while (server_->page_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServedSearch() {
    events_.server = nullptr;
    page_.request_stop();
    ::shutdown(page_socket_.load(), SHUT_RDWR);  // ends the page's blocking read
    page_.join();
    server_.reset();
    work_.reset();
    runtime_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
    searching_.join();
  }

  // POST /invoke/<name>, timed until the last byte of the reply.
  Received invoke(const std::string& name, const std::string& body) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    const std::string request = fmt::format(
        "POST /invoke/{} HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n{}: {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        name, host(), cookie(), shell::kPageKeyHeader, session_.page_key, body.size(), body);
    Received received;
    BodyCounter counter(received);
    const auto start = Clock::now();
    asio::write(socket, asio::buffer(request));
    std::vector<char> buffer(1 << 20);
    std::string head;
    std::optional<std::size_t> length;
    for (;;) {
      boost::system::error_code error;
      std::size_t n = socket.read_some(asio::buffer(buffer), error);
      std::string_view piece(buffer.data(), n);
      if (!length) {
        head.append(piece);
        auto end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
          received.status = static_cast<unsigned>(std::atoi(head.c_str() + 9));
          auto at = head.find("Content-Length: ");
          length = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
          counter.add(std::string_view(head).substr(end + 4));
        }
      } else {
        counter.add(piece);
      }
      if ((length && received.bytes >= *length) || error) break;
    }
    received.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return received;
  }

 private:
  class PageEvents : public core::EventSink {
   public:
    void emit(std::string_view event, const Json& payload) override {
      if (auto* to = server.load()) to->emit(event, payload);
    }
    void emit_written(std::string_view event, std::string_view payload) override {
      if (auto* to = server.load()) to->emit_written(event, payload);
    }
    void emit_written_all(std::span<const core::WrittenEvent> events) override {
      if (auto* to = server.load()) to->emit_written_all(events);
    }
    std::atomic<shell::PageServer*> server{nullptr};
  };

  std::string host() const { return fmt::format("127.0.0.1:{}", server_->port()); }
  std::string cookie() const { return session_.cookie; }

  // Reads every event frame as a page would, until stopped.
  void listen_as_page(std::stop_token stop) {
    websocket::stream<tcp::socket> page(page_io_);
    page.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    page.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
      request.set(beast::http::field::cookie, cookie());
      request.set(beast::http::field::sec_websocket_protocol, session_.websocket_protocols());
    }));
    page.handshake(host(), "/ws");
    page_socket_ = page.next_layer().native_handle();
    beast::flat_buffer frame;
    while (!stop.stop_requested()) {
      boost::system::error_code error;
      page.read(frame, error);
      if (error) return;
      frame.consume(frame.size());
    }
  }

  std::string token_ = std::string(64, 'b');
  test_support::PageSession session_;
  PageEvents events_;
  asio::io_context runtime_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{runtime_.get_executor()};
  asio::thread_pool blocking_{4};
  asio::thread_pool searching_{1};
  std::vector<std::thread> threads_;
  std::optional<commands::Router> router_;
  std::unique_ptr<shell::PageServer> server_;
  asio::io_context page_io_;
  std::atomic<int> page_socket_{-1};
  std::jthread page_;
};

}  // namespace velmara::bench

// What a page does over its two channels to a page server on loopback, for the benchmarks that
// time a command as the page waits for it: POST /invoke/<name> with the page's headers, timed from
// its first byte to the last byte of the reply (counted and hashed as it arrives, never kept), and
// the event socket read as a page reads it.
#pragma once

#include <fmt/format.h>
#include <sys/socket.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

#include "core/json.h"
#include "shell/security.h"
#include "support/page_session.h"

namespace velmara::bench {

namespace page_asio = boost::asio;
namespace page_beast = boost::beast;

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

// POST /invoke/<name> to the page server on 127.0.0.1:`port`, as the page sends it, timed until
// the last byte of the reply.
inline Received invoke_as_page(std::uint16_t port, const test_support::PageSession& session,
                               const std::string& name, const std::string& body) {
  using tcp = page_asio::ip::tcp;
  page_asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(page_asio::ip::make_address("127.0.0.1"), port));
  const std::string request = fmt::format(
      "POST /invoke/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n{}: {}\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      name, port, session.cookie, shell::kPageKeyHeader, session.page_key, body.size(), body);
  Received received;
  BodyCounter counter(received);
  const auto start = std::chrono::steady_clock::now();
  page_asio::write(socket, page_asio::buffer(request));
  std::vector<char> buffer(1 << 20);
  std::string head;
  std::optional<std::size_t> length;
  for (;;) {
    boost::system::error_code error;
    std::size_t n = socket.read_some(page_asio::buffer(buffer), error);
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
  received.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return received;
}

// A page on the event socket of 127.0.0.1:`port`, reading every frame until it is destroyed.
class PageListener {
 public:
  PageListener(std::uint16_t port, test_support::PageSession session)
      : port_(port), session_(std::move(session)), reader_([this](std::stop_token stop) { listen(stop); }) {}
  ~PageListener() {
    reader_.request_stop();
    ::shutdown(socket_.load(), SHUT_RDWR);  // ends the blocking read
  }
  PageListener(const PageListener&) = delete;
  PageListener& operator=(const PageListener&) = delete;

  // True once the upgrade is done.
  bool connected() const { return socket_.load() >= 0; }

 private:
  void listen(std::stop_token stop) {
    using tcp = page_asio::ip::tcp;
    namespace websocket = page_beast::websocket;
    websocket::stream<tcp::socket> page(io_);
    boost::system::error_code error;
    page.next_layer().connect(tcp::endpoint(page_asio::ip::make_address("127.0.0.1"), port_), error);
    if (error) return;
    page.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
      request.set(page_beast::http::field::cookie, session_.cookie);
      request.set(page_beast::http::field::sec_websocket_protocol, session_.websocket_protocols());
    }));
    page.handshake(fmt::format("127.0.0.1:{}", port_), "/ws", error);
    if (error) return;
    socket_ = page.next_layer().native_handle();
    page_beast::flat_buffer frame;
    while (!stop.stop_requested()) {
      page.read(frame, error);
      if (error) return;
      frame.consume(frame.size());
    }
  }

  std::uint16_t port_;
  test_support::PageSession session_;
  page_asio::io_context io_;
  std::atomic<int> socket_{-1};
  std::jthread reader_;  // last: it reads the members above
};

}  // namespace velmara::bench

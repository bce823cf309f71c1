// The byte stream under a page's WebSocket: a TCP stream whose writes are gathered. What is
// written is taken into a buffer at once; the buffer goes to the socket in one write while the
// previous one is still in flight. A search sends an event per row, each its own small WebSocket
// message, and one system call (and one wake-up of the page) per message would cost more than
// the message. Beast's own writes (the handshake, pings, pongs, the close) come through
// async_write_some; the session adds its event frames whole with `take`, so frames never
// interleave. Memory: once more than kGatheredBytes wait, Beast's writes complete only after the
// write in flight has ended and `full()` tells the session to wait (async_flush), so a page that
// reads slowly holds back the sender instead of growing the buffer. A failed socket write fails
// every later write with its error; the WebSocket's close waits until what was taken is sent.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace velmara::shell {

class GatheringStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  static constexpr std::size_t kGatheredBytes = 1 << 20;

  explicit GatheringStream(boost::asio::ip::tcp::socket socket)
      : state_(std::make_shared<State>(std::move(socket))) {}

  executor_type get_executor() { return state_->next.get_executor(); }
  boost::beast::tcp_stream& next_layer() { return state_->next; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return state_->next.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        [state = state_, buffers, taken = std::size_t{0}, started = false](
            auto& self, boost::beast::error_code = {}) mutable {
          if (!started) {
            started = true;
            if (!state->failure) {
              for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
                state->gathered.append(static_cast<const char*>(buffer.data()), buffer.size());
                taken += buffer.size();
              }
              send_gathered(state);
            }
            if (!state->failure && state->gathered.size() > kGatheredBytes)
              return state->sent.async_wait(std::move(self));
            return boost::asio::post(state->next.get_executor(), std::move(self));
          }
          if (state->failure) return self.complete(state->failure, 0);
          self.complete({}, taken);
        },
        token, state_->next);
  }

  // Takes whole frames as one write; nothing once a socket write failed.
  void take(std::string_view frames) {
    if (state_->failure) return;
    state_->gathered.append(frames);
    send_gathered(state_);
  }
  bool full() const { return state_->gathered.size() > kGatheredBytes; }
  bool failed() const { return static_cast<bool>(state_->failure); }

  // Completes once nothing taken is waiting or in flight (or a socket write failed).
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code)>(
        [state = state_, started = false](auto& self, boost::beast::error_code = {}) mutable {
          if (state->in_flight && !state->failure) return state->sent.async_wait(std::move(self));
          if (!started) {
            started = true;
            return boost::asio::post(state->next.get_executor(), std::move(self));
          }
          self.complete(state->failure);
        },
        token, state_->next);
  }

 private:
  struct State {
    explicit State(boost::asio::ip::tcp::socket socket)
        : next(std::move(socket)), sent(next.get_executor(), boost::asio::steady_timer::time_point::max()) {}
    boost::beast::tcp_stream next;
    std::string gathered;  // taken, not yet in a socket write
    std::string sending;   // the socket write in flight
    bool in_flight = false;
    boost::beast::error_code failure;
    // Never expires: cancelled after each socket write to wake the writes that wait for room.
    boost::asio::steady_timer sent;
  };

  static void send_gathered(const std::shared_ptr<State>& state) {
    if (state->in_flight || state->gathered.empty() || state->failure) return;
    state->sending.swap(state->gathered);
    state->in_flight = true;
    boost::asio::async_write(state->next, boost::asio::buffer(state->sending),
                             [state](boost::beast::error_code error, std::size_t) {
                               state->in_flight = false;
                               state->sending.clear();
                               if (error) state->failure = error;
                               send_gathered(state);
                               state->sent.cancel();
                             });
  }

  std::shared_ptr<State> state_;
};

// The WebSocket's teardown: what was taken goes out (the close frame among it), then the TCP
// stream's own teardown.
template <class Handler>
void async_teardown(boost::beast::role_type role, GatheringStream& stream, Handler&& handler) {
  stream.async_flush(
      [role, &stream, handler = std::forward<Handler>(handler)](boost::beast::error_code) mutable {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::move(handler));
      });
}

}  // namespace velmara::shell

// The link server on the runtime. Each connection's socket lives on a strand; its reader is a
// coroutine there, and its writer is a queue on the same strand that writes one whole line at a
// time. Line tasks run on the runtime and hand their answers to the writer through the
// connection's reply sender; the writer ends when the last sender is gone and the queue is empty,
// or at its first failed write. The admission gate lists the connections waiting for their token,
// oldest first, and counts the authenticated ones; one that gives way is closed on its own strand.
#include "mcp/link_server.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "logging/log.h"
#include "mcp/endpoint.h"
#include "mcp/line_handler.h"
#include "mcp/line_splitter.h"
#include "platform/random.h"
#include "runtime/admission_gate.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace velmara::mcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "velmara_lib::mcp";
constexpr std::string_view kWrongSecret = "wrong secret";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kNoSecretInTime = "no secret in time";
constexpr std::string_view kTooManyWaiting = "too many connections wait for their secret";
constexpr std::string_view kTooManyAssistants = "too many assistant connections";
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);
constexpr std::size_t kLinkedReadBytes = 8192;

spdlog::logger& log() {
  return logging::logger(kTarget);
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket socket) : socket_(std::move(socket)), writer_done_(socket_.get_executor()) {
    writer_done_.expires_at(asio::steady_timer::time_point::max());
  }

  tcp::socket& socket() { return socket_; }

  runtime::AdmissionGate::Ticket ticket;  // its place at the gate

  // On the strand. Once the token is accepted nothing closes the connection from outside.
  void accept_token() { token_accepted_ = true; }
  const std::string& closed_because() const { return closed_because_; }
  // From any thread: closes the connection unless its token has been accepted meanwhile; its
  // pending read ends and the reason becomes its failure.
  void close_waiting(std::string_view reason) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), reason] {
      if (self->token_accepted_ || !self->closed_because_.empty()) return;
      self->closed_because_ = reason;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

  // From any thread.
  void push(std::string line) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), line = std::move(line)]() mutable {
      if (self->writer_ended_) return;
      self->queue_.push_back(std::move(line));
      if (!self->writing_) self->write_next();
    });
  }
  void senders_gone() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->senders_gone_ = true;
      if (!self->writing_ && self->queue_.empty()) self->end_writer();
    });
  }

  // On the strand.
  asio::awaitable<void> writer_finished() {
    if (writer_ended_) co_return;
    boost::system::error_code ignored;
    co_await writer_done_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

 private:
  void write_next() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                        self->writing_ = false;
                        if (error) return self->end_writer();
                        self->queue_.pop_front();
                        if (!self->queue_.empty())
                          self->write_next();
                        else if (self->senders_gone_)
                          self->end_writer();
                      });
  }
  void end_writer() {
    if (writer_ended_) return;
    writer_ended_ = true;
    queue_.clear();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    writer_done_.cancel();
  }

  tcp::socket socket_;
  asio::steady_timer writer_done_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool senders_gone_ = false;
  bool writer_ended_ = false;
  bool token_accepted_ = false;
  std::string closed_because_;
};

class ConnectionSender : public MessageSink {
 public:
  explicit ConnectionSender(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  ~ConnectionSender() override { connection_->senders_gone(); }
  void send(const McpJson& message) override { connection_->push(dump_compact(message) + "\n"); }

 private:
  std::shared_ptr<Connection> connection_;
};

// Counts one authenticated connection for as long as it lives.
class McpConnectionGuard {
 public:
  explicit McpConnectionGuard(std::shared_ptr<const McpApp> app) : app_(std::move(app)) {
    emit_mcp_connections(*app_, ++mcp_connection_count);
  }
  ~McpConnectionGuard() { emit_mcp_connections(*app_, --mcp_connection_count); }
  McpConnectionGuard(const McpConnectionGuard&) = delete;
  McpConnectionGuard& operator=(const McpConnectionGuard&) = delete;

 private:
  std::shared_ptr<const McpApp> app_;
};

// For a connection the gate has already listed as waiting.
asio::awaitable<void> handle_mcp_connection(std::shared_ptr<Connection> connection,
                                            std::shared_ptr<const McpApp> app, std::string token,
                                            std::size_t line_limit, std::chrono::milliseconds token_deadline,
                                            std::shared_ptr<runtime::AdmissionGate> gate) {
  asio::steady_timer deadline(connection->socket().get_executor());
  deadline.expires_after(token_deadline);
  deadline.async_wait([weak = std::weak_ptr<Connection>(connection)](boost::system::error_code error) {
    if (auto waiting = weak.lock(); waiting && !error) waiting->close_waiting(kNoSecretInTime);
  });
  LineSplitter lines(kMaxTokenLineBytes);
  std::optional<McpConnectionGuard> guard;
  ReplySender sender;
  std::string failure;

  auto take = [&](StreamLine line) -> bool {
    if (!guard) {
      if (!line.too_long && !text::is_valid_utf8(line.text)) {
        failure = kNotUtf8;
        return false;
      }
      if (line.too_long || !token_line_matches(line.text, token)) {
        failure = kWrongSecret;
        return false;
      }
      if (auto refused = gate->admit(connection->ticket)) {
        failure =
            *refused == runtime::AdmissionGate::Refusal::gave_way ? kTooManyWaiting : kTooManyAssistants;
        return false;
      }
      connection->accept_token();
      deadline.cancel();
      guard.emplace(app);
      log().info("MCP: assistant connected");
      sender = std::make_shared<ConnectionSender>(connection);
      lines.set_limit(line_limit);
      return true;
    }
    if (line.too_long) {
      sender->send(parse_error_message(fmt::format("line longer than {} bytes", line_limit)));
      return true;
    }
    if (!text::is_valid_utf8(line.text)) {
      failure = kNotUtf8;
      return false;
    }
    if (text::trim_unicode_space(line.text).empty()) return true;
    asio::co_spawn(app->runtime, handle_mcp_line(app, std::move(line.text), sender), asio::detached);
    return true;
  };

  // Room for the token line while it is awaited, so a crowd of connections that never send it
  // costs little; a linked connection reads in larger pieces.
  std::vector<char> buffer(kMaxTokenLineBytes + 2);
  bool at_end = false;
  for (;;) {
    boost::system::error_code error;
    std::size_t got = co_await connection->socket().async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof) {
      at_end = true;
      break;
    }
    if (error) {
      failure = connection->closed_because().empty() ? error.message() : connection->closed_because();
      break;
    }
    if (!lines.feed(std::string_view(buffer.data(), got), take)) break;
    if (!guard) gate->sent_part_of_a_line(connection->ticket);
    if (guard && buffer.size() < kLinkedReadBytes) buffer.resize(kLinkedReadBytes);
  }
  if (at_end) {
    if (auto last = lines.finish()) at_end = take(std::move(*last));
    if (!guard && failure.empty()) failure = kWrongSecret;
  }

  if (!guard) {
    gate->leave(connection->ticket);
    log().warn("MCP: connection ended: {}", failure);
    boost::system::error_code ignored;
    connection->socket().close(ignored);
    co_return;
  }
  sender.reset();
  if (!failure.empty()) {
    // The writer goes on until the line tasks already started are done.
    guard.reset();
    gate->leave(connection->ticket);
    log().warn("MCP: connection ended: {}", failure);
    boost::system::error_code ignored;
    connection->socket().shutdown(tcp::socket::shutdown_receive, ignored);
    co_return;
  }
  co_await connection->writer_finished();
  log().info("MCP: assistant disconnected");
  guard.reset();
  gate->leave(connection->ticket);
  boost::system::error_code ignored;
  connection->socket().close(ignored);
}

bool accept_error_passes(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

void emit_mcp_connections(const McpApp& app, std::uint64_t count) {
  if (app.events != nullptr) app.events->emit("mcp-connections", Json(count));
}

asio::awaitable<void> run_mcp_server(std::shared_ptr<const McpApp> app, McpServerOptions options) {
  tcp::acceptor acceptor(app->runtime);
  boost::system::error_code error;
  auto could_not_start = [&](std::string_view reason) {
    log().error("MCP: could not start: {}", reason);
    boost::system::error_code ignored;
    acceptor.close(ignored);
  };
  tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(local.protocol(), error);
  if (!error) acceptor.bind(local, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  tcp::endpoint bound;
  if (!error) bound = acceptor.local_endpoint(error);
  if (error) co_return could_not_start(error.message());
  auto token = platform::random_hex(32);
  if (!token) co_return could_not_start(token.error().message);
  auto written = write_endpoint_file(options.endpoint_path, Endpoint{bound.port(), *token});
  if (!written) co_return could_not_start(written.error().message);
  log().info("MCP: listening on 127.0.0.1:{}", bound.port());
  if (options.listening) options.listening(bound.port());

  auto gate = std::make_shared<runtime::AdmissionGate>(options.max_waiting, options.max_authenticated);
  bool retrying = false;
  asio::steady_timer back_off(app->runtime);
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(app->runtime),
                                                        asio::redirect_error(asio::use_awaitable, error));
    if (!error) {
      retrying = false;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // answers are single lines, each awaited
      auto executor = socket.get_executor();
      // Listed here, in the order of accepting, so the oldest waiting is the first that came,
      // however the connections' strands are scheduled.
      auto connection = std::make_shared<Connection>(std::move(socket));
      connection->ticket = gate->enter([weak = std::weak_ptr<Connection>(connection)] {
        if (auto waiting = weak.lock()) waiting->close_waiting(kTooManyWaiting);
      });
      asio::co_spawn(executor,
                     handle_mcp_connection(std::move(connection), app, *token, options.line_limit,
                                           options.token_deadline, gate),
                     asio::detached);
      continue;
    }
    if (!accept_error_passes(error)) co_return could_not_start(error.message());
    if (!retrying) log().warn("MCP: accepting a connection failed, retrying: {}", error.message());
    retrying = true;
    back_off.expires_after(kAcceptBackOff);
    co_await back_off.async_wait(asio::redirect_error(asio::use_awaitable, error));
  }
}

void start_mcp_server(std::shared_ptr<const McpApp> app, McpServerOptions options) {
  auto executor = app->runtime;
  asio::co_spawn(executor, run_mcp_server(std::move(app), std::move(options)), asio::detached);
}

}  // namespace velmara::mcp

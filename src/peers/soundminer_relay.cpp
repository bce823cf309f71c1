// Threads: the main thread reads Claude's lines and writes each whole to the server; one thread
// reads the server's lines and routes them (to Claude, or to the Velmara connection whose request
// they answer); once shared, one thread accepts Velmara connections and one thread serves each;
// while another relay's endpoint is live, one thread waits for it to end.
// Locks: `server_input` (one whole line into the server; ending takes it, killing a server that
// stopped reading, before it closes the server's input), `stdout_lock` (one whole line to Claude),
// `state` (ids, connections, the handshake, the published endpoint; only a connection's write
// lock is taken inside it), and each connection's own write lock.
#include "peers/soundminer_relay.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/json_parse.h"
#include "logging/log.h"
#include "peers/line_reader.h"
#include "peers/link.h"
#include "peers/loopback.h"
#include "peers/relay_endpoint.h"
#include "peers/relay_ids.h"
#include "peers/server_process.h"
#include "platform/random.h"
#include "platform/signal_stack.h"

namespace velmara::peers {
namespace {

constexpr auto kTokenWait = std::chrono::seconds(10);
constexpr auto kAnswerWriteWait = std::chrono::seconds(10);
constexpr auto kServerGrace = std::chrono::seconds(2);
constexpr std::size_t kMaxTokenLineBytes = 256;
// Claude's lines are looked into only for its `initialize`, which is small.
constexpr std::size_t kMaxHandshakeLineBytes = 64 * 1024;
constexpr int kServerEnded = -32000;

spdlog::logger& relay_log() {
  return logging::logger("velmara_lib::soundminer_relay");
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string error_line(const Json& id, std::string_view message) {
  Json answer = Json::object();
  answer["error"] = {{"code", kServerEnded}, {"message", message}};
  answer["id"] = id;
  answer["jsonrpc"] = "2.0";
  return compact(answer);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

void set_timeout(int fd, int option, std::chrono::seconds wait) {
  timeval limit{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit);
}

// A request (an object with an id and a method) of a line; none for notifications, answers and junk.
std::optional<Json> request_of(std::string_view line) {
  auto message = app::parse_json(line);
  if (!message || !message->is_object() || !message->contains("id")) return std::nullopt;
  auto method = message->find("method");
  if (method == message->end() || !method->is_string()) return std::nullopt;
  return std::move(*message);
}

struct Connection {
  std::mutex write;
  int socket = -1;  // -1 once closed
};

struct Relay {
  ServerProcess server;
  std::timed_mutex server_input;
  std::mutex stdout_lock;

  std::mutex state;
  RelayIds ids;
  std::optional<std::string> claude_hello_id;  // compact JSON of the id of Claude's `initialize`
  std::optional<Json> server_hello;            // the server's `result` for it
  std::map<RelayClient, std::shared_ptr<Connection>> clients;
  RelayClient next_client = 1;
  int connections = 0;  // open, with or without their token
  LoopbackListener listener;
  std::string token;
  PublishedRelay published;

  std::mutex ending;
  std::atomic<bool> ended{false};  // set once ending has begun

  explicit Relay(std::string nonce) : ids(std::move(nonce)) {}
};

void write_stdout(Relay& relay, std::string line) {
  line += '\n';
  std::lock_guard lock(relay.stdout_lock);
  (void)write_all(STDOUT_FILENO, line);  // Claude gone: its input ends too
}

bool write_server(Relay& relay, std::string line) {
  line += '\n';
  std::lock_guard lock(relay.server_input);
  return relay.server.input() >= 0 && write_all(relay.server.input(), line);
}

void send_to(Connection& connection, std::string line) {
  line += '\n';
  std::lock_guard lock(connection.write);
  if (connection.socket >= 0 && !send_all(connection.socket, line)) ::shutdown(connection.socket, SHUT_RDWR);
}

// Withdraws the endpoint, shuts every connection, ends the server and the process. The first
// caller ends it; any other waits for the exit.
[[noreturn]] void end_relay(Relay& relay) {
  relay.ending.lock();
  relay.ended = true;
  {
    std::lock_guard lock(relay.state);
    relay.published.withdraw();
    if (relay.listener.fd >= 0) ::shutdown(relay.listener.fd, SHUT_RDWR);
    for (auto& [client, connection] : relay.clients) {
      std::lock_guard write(connection->write);
      if (connection->socket >= 0) ::shutdown(connection->socket, SHUT_RDWR);
    }
  }
  // A write stuck on a server that stopped reading holds the input until the server is killed.
  std::unique_lock input(relay.server_input, std::defer_lock);
  if (!input.try_lock_for(kServerGrace)) {
    relay.server.kill_now();
    input.lock();
  }
  relay.server.end(kServerGrace);
  relay_log().info("Soundminer relay: ended");
  std::_Exit(0);
}

void serve_velmara(Relay& relay, int socket);

void accept_velmara(Relay& relay) {
  for (;;) {
    int socket = accept_loopback(relay.listener.fd);
    if (socket < 0) {
      if (errno == ECONNABORTED || errno == EINTR) continue;
      break;  // the listener was shut, or the system refuses more
    }
    {
      std::lock_guard lock(relay.state);
      if (relay.connections >= kMaxRelayConnections) {
        ::close(socket);
        continue;
      }
      ++relay.connections;
    }
    platform::start_thread([&relay, socket] { serve_velmara(relay, socket); }).detach();
  }
}

// Holds state. Publishes the endpoint and accepts Velmara's connections; while another relay's
// endpoint is live, a thread of its own waits for that relay to end and tries again.
void share(Relay& relay) {
  RelayEndpoint endpoint{::getpid(), relay.listener.port, relay.token};
  auto published = publish_relay_endpoint(relay_endpoint_path(), endpoint);
  if (!published) {
    relay_log().info("Soundminer relay: not shared: {}", published.error().message);
    if (published.error().kind != ErrorKind::refused) return;
    platform::start_thread([&relay] {
      await_relay_endpoint_free(relay_endpoint_path());
      std::lock_guard lock(relay.state);
      if (!relay.ended) share(relay);
    }).detach();
    return;
  }
  relay.published = std::move(*published);
  relay_log().info("Soundminer relay: shares Soundminer with Send to Soundminer on 127.0.0.1:{}",
                   relay.listener.port);
  platform::start_thread([&relay] { accept_velmara(relay); }).detach();
}

// Holds state: the server's answer to Claude's `initialize` makes the relay shared.
void note_server_hello(Relay& relay, std::string_view line) {
  if (line.size() > kMaxHandshakeLineBytes) return;
  auto answer = app::parse_json(line);
  if (!answer || !answer->is_object() || answer->contains("method") || !answer->contains("result") ||
      !answer->contains("id") || compact((*answer)["id"]) != *relay.claude_hello_id)
    return;
  relay.server_hello = (*answer)["result"];
  if (relay.listener.fd >= 0) share(relay);
}

void note_claude_hello(Relay& relay, std::string_view line) {
  if (line.size() > kMaxHandshakeLineBytes || line.find("initialize") == std::string_view::npos) return;
  auto request = request_of(line);
  if (request && (*request)["method"] == "initialize") relay.claude_hello_id = compact((*request)["id"]);
}

[[noreturn]] void relay_server_output(Relay& relay, int output) {
  LineReader reader(output, kMaxServerLineBytes, false);
  std::string line;
  LineReader::Status status;
  while ((status = reader.next(line)) == LineReader::Status::line) {
    std::optional<RelayIds::ToVelmara> answer;
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(relay.state);
      answer = relay.ids.route_server_line(line);
      if (answer) {
        auto found = relay.clients.find(answer->client);
        if (found != relay.clients.end()) connection = found->second;
      } else if (relay.claude_hello_id && !relay.server_hello) {
        note_server_hello(relay, line);
      }
    }
    if (!answer) {
      write_stdout(relay, std::move(line));
    } else if (connection) {
      send_to(*connection, std::move(answer->line));
    }
  }
  if (status == LineReader::Status::too_long)
    relay_log().warn("Soundminer relay: the server wrote a line longer than {} bytes", kMaxServerLineBytes);
  else if (!relay.ended)
    relay_log().info("Soundminer relay: the server ended");
  ::close(output);
  end_relay(relay);
}

void serve_velmara(Relay& relay, int socket) {
  set_timeout(socket, SO_RCVTIMEO, kTokenWait);
  set_timeout(socket, SO_SNDTIMEO, kAnswerWriteWait);
  LineReader reader(socket, kMaxTokenLineBytes, false);
  std::string line;
  RelayClient client = 0;
  auto connection = std::make_shared<Connection>();
  connection->socket = socket;
  if (reader.next(line) != LineReader::Status::line || !relay_token_matches(line, relay.token)) {
    relay_log().warn("Soundminer relay: a connection was refused: wrong token");
  } else {
    set_timeout(socket, SO_RCVTIMEO, std::chrono::seconds(0));
    reader.set_limit(kMaxServerLineBytes);
    Json hello;
    {
      std::lock_guard lock(relay.state);
      client = relay.next_client++;
      relay.clients[client] = connection;
      hello = *relay.server_hello;
    }
    while (reader.next(line) == LineReader::Status::line) {
      auto request = request_of(line);
      if (!request) continue;  // its notifications stay here: the server has Claude's
      Json id = (*request)["id"];
      if ((*request)["method"] == "initialize") {
        Json answer = Json::object();
        answer["id"] = id;
        answer["jsonrpc"] = "2.0";
        answer["result"] = hello;
        send_to(*connection, compact(answer));
        continue;
      }
      std::string rewritten;
      {
        std::lock_guard lock(relay.state);
        rewritten = relay.ids.rewrite_request(std::move(*request), client);
      }
      if (!write_server(relay, std::move(rewritten)))
        send_to(*connection, error_line(id, "Soundminer's server has ended"));
    }
  }
  std::lock_guard lock(relay.state);
  if (client != 0) {
    relay.ids.forget(client);
    relay.clients.erase(client);
  }
  --relay.connections;
  std::lock_guard write(connection->write);
  ::close(std::exchange(connection->socket, -1));
}

// Nothing to relay to: every request is told why, and the exit code says it failed.
[[noreturn]] void refuse_every_request(const std::string& server_path, const std::string& reason) {
  std::string message =
      fmt::format("Couldn't start Soundminer's server program \"{}\": {}", server_path, reason);
  relay_log().error("Soundminer relay: {}", message);
  LineReader reader(STDIN_FILENO, kMaxServerLineBytes, false);
  std::string line;
  while (reader.next(line) == LineReader::Status::line) {
    if (auto request = request_of(line)) {
      std::string answer = error_line((*request)["id"], message) + "\n";
      (void)write_all(STDOUT_FILENO, answer);
    }
  }
  std::_Exit(1);
}

}  // namespace

void run_soundminer_relay(const std::string& server_path) {
  if (server_path.empty()) refuse_every_request(server_path, "no program was named");
  if (auto untrusted = untrusted_reason(server_path)) refuse_every_request(server_path, *untrusted);
  auto server = start_server_process(server_path);
  if (!server) refuse_every_request(server_path, server.error().message);

  auto nonce = platform::random_hex(8);
  auto relay = std::make_unique<Relay>(nonce ? *nonce : std::to_string(::getpid()));
  relay->server = std::move(*server);
  relay_log().info("Soundminer relay: started {} (process {})", server_path, relay->server.pid());
  auto token = platform::random_hex(32);
  auto listener = listen_loopback();
  if (token && listener) {
    relay->token = std::move(*token);
    relay->listener = *listener;
  } else {
    if (listener) ::close(listener->fd);
    relay_log().warn("Soundminer relay: not shared: {}",
                     token ? listener.error().message : token.error().message);
  }
  Relay& shared = *relay.release();  // lives until the process ends
  int output = shared.server.take_output();
  platform::start_thread([&shared, output] { relay_server_output(shared, output); }).detach();

  LineReader reader(STDIN_FILENO, kMaxServerLineBytes, false);
  std::string line;
  LineReader::Status status;
  while ((status = reader.next(line)) == LineReader::Status::line) {
    {
      std::lock_guard lock(shared.state);
      if (!shared.server_hello) note_claude_hello(shared, line);
    }
    if (!write_server(shared, std::move(line))) break;  // the server is gone; its reader ends us
  }
  if (status == LineReader::Status::too_long)
    relay_log().warn("Soundminer relay: Claude wrote a line longer than {} bytes", kMaxServerLineBytes);
  else if (status != LineReader::Status::line)
    relay_log().info("Soundminer relay: Claude closed its input");
  end_relay(shared);
}

}  // namespace velmara::peers

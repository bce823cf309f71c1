// Threads: the main thread reads Claude's lines and queues each whole for the server; one writer
// thread each feeds the server's input, Claude's output and every admitted Velmara connection
// (line_outlet.h); one thread reads the server's lines and routes them (to Claude, or to the
// Velmara connection whose request they answer); once shared, one thread accepts Velmara
// connections and watches those still waiting for their token in one poll loop, and one thread
// serves each admitted connection; one thread waits for SIGTERM, SIGINT and SIGHUP, which every
// other thread blocks; while another relay's endpoint is live, one thread waits for it to end.
// Locks: `state` (ids, connections, the handshake, the published endpoint) and the outlets' own.
#include "peers/soundminer_relay.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/json_parse.h"
#include "logging/log.h"
#include "peers/line_outlet.h"
#include "peers/line_reader.h"
#include "peers/link.h"
#include "peers/loopback.h"
#include "peers/relay_endpoint.h"
#include "peers/relay_ids.h"
#include "peers/server_process.h"
#include "platform/own_process.h"
#include "platform/random.h"
#include "platform/signal_stack.h"
#include "runtime/admission_gate.h"

namespace velmara::peers {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kTokenWait = std::chrono::seconds(2);
constexpr auto kAnswerWriteWait = std::chrono::seconds(10);
// Shorter than the 2 s a client gives the relay after closing its input before it signals.
constexpr auto kServerGrace = std::chrono::seconds(1);
constexpr auto kLastLinesWait = std::chrono::milliseconds(500);
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);
constexpr int kAcceptsPerRound = 16;
constexpr std::size_t kMaxTokenLineBytes = 256;
// Send to Soundminer's largest request, 1,000 paths of up to 4,096 bytes, with room for escapes.
constexpr std::size_t kMaxVelmaraLineBytes = 8ull * 1024 * 1024;
// Lines queued for a peer that does not read them yet, beyond the one being written.
constexpr std::size_t kMaxQueuedBytes = 8ull * 1024 * 1024;
// Token-less connections are held up to a share of the descriptors, at least this many.
constexpr std::size_t kFewestWaiting = 64;
// Claude's lines are looked into only for its `initialize`, which is small.
constexpr std::size_t kMaxHandshakeLineBytes = 64 * 1024;
constexpr int kServerEnded = -32000;
constexpr int kParseError = -32700;

spdlog::logger& relay_log() {
  return logging::logger("velmara_lib::soundminer_relay");
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string error_line(const Json& id, int code, std::string_view message) {
  Json answer = Json::object();
  answer["error"] = {{"code", code}, {"message", message}};
  answer["id"] = id;
  answer["jsonrpc"] = "2.0";
  return compact(answer);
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

sigset_t ending_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&set, signal);
  return set;
}

struct Connection {
  int socket = -1;
  std::unique_ptr<LineOutlet> outlet;
};

struct Relay {
  ServerProcess server;
  std::unique_ptr<LineOutlet> to_server;
  std::unique_ptr<LineOutlet> to_claude;

  std::mutex state;
  RelayIds ids;
  std::optional<std::string> claude_hello_id;  // compact JSON of the id of Claude's `initialize`
  std::optional<Json> server_hello;            // the server's `result` for it
  std::map<RelayClient, std::shared_ptr<Connection>> clients;
  RelayClient next_client = 1;
  LoopbackListener listener;
  std::string token;
  PublishedRelay published;
  runtime::AdmissionGate gate;

  std::mutex ending;
  std::atomic<bool> ended{false};  // set once ending has begun

  Relay(std::string nonce, std::size_t max_waiting)
      : ids(std::move(nonce)), gate(max_waiting, kMaxRelayConnections) {}
};

// Withdraws the endpoint, shuts every connection, ends the server and the process. The first
// caller ends it; any other waits for the exit.
[[noreturn]] void end_relay(Relay& relay, int exit_code = 0) {
  relay.ending.lock();
  relay.ended = true;
  {
    std::lock_guard lock(relay.state);
    relay.published.withdraw();
    if (relay.listener.fd >= 0) ::shutdown(relay.listener.fd, SHUT_RDWR);
    for (auto& [client, connection] : relay.clients) ::shutdown(connection->socket, SHUT_RDWR);
  }
  // The lines still queued go first; a server that reads none of them is killed after its grace,
  // which fails the write stuck on it.
  relay.to_server->finish();
  relay.server.end(kServerGrace);
  relay.to_claude->finish();
  relay.to_claude->await_stopped(kLastLinesWait);
  relay_log().info("Soundminer relay: ended");
  std::_Exit(exit_code);
}

// False once the server's input is gone (the server ended: its reader ends the relay).
bool queue_for_server(Relay& relay, std::string line) {
  LineOutlet::Push pushed = relay.to_server->push(std::move(line));
  if (pushed != LineOutlet::Push::full) return pushed == LineOutlet::Push::queued;
  relay_log().error("Soundminer relay: the server stopped reading its input ({} bytes wait for it); ending",
                    kMaxQueuedBytes);
  end_relay(relay, 1);
}

void serve_velmara(Relay& relay, int socket, runtime::AdmissionGate::Ticket ticket, std::string already_read);

// A connection that has not sent its whole token line yet.
struct Waiting {
  int socket = -1;
  runtime::AdmissionGate::Ticket ticket;
  std::string bytes;
  Clock::time_point deadline;
  bool gave_way = false;  // set by the gate, within this thread
};

// The accepting thread: new connections and those waiting for their token, in one poll loop.
void admit_velmara(Relay& relay) {
  ::fcntl(relay.listener.fd, F_SETFL, ::fcntl(relay.listener.fd, F_GETFL) | O_NONBLOCK);
  std::list<std::shared_ptr<Waiting>> waiting;
  std::vector<pollfd> watched;
  Clock::time_point accept_again;  // after running out of descriptors
  auto refuse = [&](Waiting& entry, std::string_view reason) {
    relay.gate.leave(entry.ticket);
    ::close(std::exchange(entry.socket, -1));
    relay_log().warn("Soundminer relay: a connection was refused: {}", reason);
  };
  for (;;) {
    auto now = Clock::now();
    std::optional<Clock::time_point> next = now < accept_again ? std::optional(accept_again) : std::nullopt;
    watched.assign(1, pollfd{relay.listener.fd, static_cast<short>(next ? 0 : POLLIN), 0});
    for (const auto& entry : waiting) {
      watched.push_back({entry->socket, POLLIN, 0});
      next = next ? std::min(*next, entry->deadline) : entry->deadline;
    }
    int wait = next ? static_cast<int>(std::max<std::int64_t>(
                          std::chrono::ceil<std::chrono::milliseconds>(*next - now).count(), 0))
                    : -1;
    if (::poll(watched.data(), watched.size(), wait) < 0 && errno != EINTR) return;
    if (relay.ended) return;
    if ((watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;  // the listener was shut

    // The waiting first, before newer connections can make them give way.
    now = Clock::now();
    std::size_t at = 1;
    for (auto it = waiting.begin(); it != waiting.end(); ++at) {
      Waiting& entry = **it;
      if (watched[at].revents != 0) {
        char buffer[kMaxTokenLineBytes + 2];
        ssize_t got = ::recv(entry.socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
          entry.bytes.append(buffer, static_cast<std::size_t>(got));
          std::size_t end = entry.bytes.find('\n');
          if (end == std::string::npos && entry.bytes.size() <= kMaxTokenLineBytes) {
            relay.gate.sent_part_of_a_line(entry.ticket);
          } else if (end == std::string::npos || end > kMaxTokenLineBytes ||
                     !relay_token_matches(std::string_view(entry.bytes).substr(0, end), relay.token)) {
            refuse(entry, "wrong token");
          } else if (auto refused = relay.gate.admit(entry.ticket)) {
            refuse(entry, *refused == runtime::AdmissionGate::Refusal::full
                              ? "too many connections"
                              : "too many wait for their token");
          } else {
            int socket = std::exchange(entry.socket, -1);
            std::string rest = entry.bytes.substr(end + 1);
            platform::start_thread([&relay, socket, ticket = entry.ticket, rest = std::move(rest)]() mutable {
              serve_velmara(relay, socket, std::move(ticket), std::move(rest));
            }).detach();
          }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          refuse(entry, "wrong token");
        }
      }
      if (entry.socket >= 0 && now >= entry.deadline) refuse(entry, "no token in time");
      it = entry.socket < 0 ? waiting.erase(it) : std::next(it);
    }

    // A few at a time, so the tokens already sent are read before a burst of newer connections
    // can make their senders give way.
    for (int round = 0; round < kAcceptsPerRound; ++round) {
      int socket = accept_loopback(relay.listener.fd);
      if (socket < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) break;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          accept_again = Clock::now() + kAcceptBackOff;
          break;
        }
        return;  // the listener was shut
      }
      auto entry = std::make_shared<Waiting>();
      entry->socket = socket;
      entry->deadline = Clock::now() + kTokenWait;
      entry->ticket = relay.gate.enter([weak = std::weak_ptr<Waiting>(entry)] {
        if (auto yielding = weak.lock()) yielding->gave_way = true;
      });
      waiting.push_back(std::move(entry));
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (!(*it)->gave_way) {
          ++it;
          continue;
        }
        ::close((*it)->socket);
        relay_log().warn("Soundminer relay: a connection was refused: too many wait for their token");
        it = waiting.erase(it);
      }
    }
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
  platform::start_thread([&relay] { admit_velmara(relay); }).detach();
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
      if (relay.to_claude->push(std::move(line)) == LineOutlet::Push::full) {
        relay_log().error(
            "Soundminer relay: Claude stopped reading the server's lines ({} bytes wait); ending",
            kMaxQueuedBytes);
        end_relay(relay, 1);
      }
    } else if (connection && connection->outlet->push(std::move(answer->line)) == LineOutlet::Push::full) {
      // A connection that reads nothing ends; its socket is open while it is listed.
      std::lock_guard lock(relay.state);
      if (relay.clients.contains(answer->client)) ::shutdown(connection->socket, SHUT_RDWR);
    }
  }
  if (status == LineReader::Status::too_long)
    relay_log().warn("Soundminer relay: the server wrote a line longer than {} bytes", kMaxServerLineBytes);
  else if (!relay.ended)
    relay_log().info("Soundminer relay: the server ended");
  ::close(output);
  end_relay(relay);
}

void serve_velmara(Relay& relay, int socket, runtime::AdmissionGate::Ticket ticket,
                   std::string already_read) {
  set_timeout(socket, SO_SNDTIMEO, kAnswerWriteWait);
  auto connection = std::make_shared<Connection>();
  connection->socket = socket;
  connection->outlet = std::make_unique<LineOutlet>(socket, kMaxQueuedBytes, LineOutlet::Owns::nothing);
  Json hello;
  RelayClient client = 0;
  {
    std::lock_guard lock(relay.state);
    client = relay.next_client++;
    relay.clients[client] = connection;
    hello = *relay.server_hello;
  }
  LineReader reader(socket, kMaxVelmaraLineBytes, false, std::move(already_read));
  std::string line;
  for (LineReader::Status status;
       (status = reader.next(line)) != LineReader::Status::ended && status != LineReader::Status::failed;) {
    if (status == LineReader::Status::too_long) {
      connection->outlet->push(error_line(
          nullptr, kParseError, fmt::format("Parse error: line longer than {} bytes", kMaxVelmaraLineBytes)));
      continue;
    }
    auto request = request_of(line);
    if (!request) continue;  // its notifications stay here: the server has Claude's
    Json id = (*request)["id"];
    if ((*request)["method"] == "initialize") {
      Json answer = Json::object();
      answer["id"] = id;
      answer["jsonrpc"] = "2.0";
      answer["result"] = hello;
      connection->outlet->push(compact(answer));
      continue;
    }
    std::string rewritten;
    {
      std::lock_guard lock(relay.state);
      rewritten = relay.ids.rewrite_request(std::move(*request), client);
    }
    if (!queue_for_server(relay, std::move(rewritten)))
      connection->outlet->push(error_line(id, kServerEnded, "Soundminer's server has ended"));
  }
  {
    std::lock_guard lock(relay.state);
    relay.ids.forget(client);
    relay.clients.erase(client);
  }
  relay.gate.leave(ticket);
  connection->outlet->finish();
  if (!connection->outlet->await_stopped(kAnswerWriteWait)) {
    ::shutdown(socket, SHUT_RDWR);
    connection->outlet->await_stopped(std::chrono::hours(24));
  }
  ::close(socket);
}

// Nothing to relay to: every request is told why, and the exit code says it failed.
[[noreturn]] void refuse_every_request(const std::string& server_path, const std::string& reason) {
  std::string message =
      fmt::format("Couldn't start Soundminer's server program \"{}\": {}", server_path, reason);
  relay_log().error("Soundminer relay: {}", message);
  LineReader reader(STDIN_FILENO, kMaxServerLineBytes, false);
  std::string line;
  LineOutlet to_claude(STDOUT_FILENO, kMaxQueuedBytes, LineOutlet::Owns::nothing);
  while (reader.next(line) == LineReader::Status::line) {
    if (auto request = request_of(line)) {
      if (to_claude.push(error_line((*request)["id"], kServerEnded, message)) == LineOutlet::Push::full)
        break;
    }
  }
  to_claude.finish();
  to_claude.await_stopped(kLastLinesWait);
  std::_Exit(1);
}

// Ends the relay at the first of its ending signals, its server's group killed first.
void await_signal(Relay& relay) {
  sigset_t set = ending_signals();
  int signal = 0;
  while (::sigwait(&set, &signal) != 0) {
  }
  relay.server.kill_now();
  const char* name = ::sigabbrev_np(signal);
  relay_log().info("Soundminer relay: SIG{} came; its server's processes were ended",
                   name != nullptr ? name : "?");
  end_relay(relay, 128 + signal);
}

}  // namespace

void run_soundminer_relay(const std::string& server_path, const std::vector<std::string>& server_args) {
  if (server_path.empty()) refuse_every_request(server_path, "no program was named");
  std::string program = server_path;
  if (program.find('/') == std::string::npos) {
    // As Claude Desktop's own start would find it: the first that this user may run.
    auto found = first_on_path(
        program, [](const fs::path& candidate) { return ::access(candidate.c_str(), X_OK) == 0; });
    if (!found) refuse_every_request(server_path, "not found in the folders of PATH");
    program = found->string();
  }
  auto checked = check_program(program);
  if (!checked) refuse_every_request(server_path, checked.error().message);
  // Blocked before any thread starts, so only the signal thread takes them; the server is started
  // with none blocked.
  sigset_t ending = ending_signals();
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  auto server = spawn_checked_program(*checked, program, server_args);
  if (!server) {
    ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    refuse_every_request(server_path, server.error().message);
  }

  auto nonce = platform::random_hex(8);
  std::size_t max_waiting = runtime::waiting_share(platform::raise_open_file_limit(), kFewestWaiting);
  auto relay = std::make_unique<Relay>(nonce ? *nonce : std::to_string(::getpid()), max_waiting);
  relay->server = std::move(*server);
  relay_log().info("Soundminer relay: started {} (process {})", program, relay->server.pid());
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
  shared.to_server =
      std::make_unique<LineOutlet>(shared.server.take_input(), kMaxQueuedBytes, LineOutlet::Owns::descriptor);
  shared.to_claude = std::make_unique<LineOutlet>(STDOUT_FILENO, kMaxQueuedBytes, LineOutlet::Owns::nothing);
  platform::start_thread([&shared] { await_signal(shared); }).detach();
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
    if (!queue_for_server(shared, std::move(line))) break;  // the server is gone; its reader ends us
  }
  if (status == LineReader::Status::too_long)
    relay_log().warn("Soundminer relay: Claude wrote a line longer than {} bytes", kMaxServerLineBytes);
  else
    relay_log().info("Soundminer relay: Claude closed its input");
  end_relay(shared);
}

}  // namespace velmara::peers

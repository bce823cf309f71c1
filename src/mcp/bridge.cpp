// The bridge's threads: the main thread reads standard input; the keepalive thread links every
// 3 seconds; one reader thread per open link copies answers out; one thread per forwarded
// request, unless the main thread can send its line at once without waiting. Locks: `socket` (held through a
// whole connection attempt, and by a forwarder while it adds its id and writes its line), `in_flight` (only
// ever taken alone or inside `socket`), `stdout_lock` (always alone). Forwarders that find no link at once
// share one start of the application, which is ended again when it never links
// (application_start.h): a failing start leaves no application behind for the next one.
#include "mcp/bridge.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "mcp/application_start.h"
#include "mcp/endpoint.h"
#include "mcp/help.h"
#include "mcp/line_splitter.h"
#include "mcp/message.h"
#include "peers/loopback.h"
#include "platform/signal_stack.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace velmara::mcp {

namespace {

constexpr std::string_view kClosedBeforeAnswer =
    "Velmara was closed before it answered. Any tool opens it again.";
constexpr auto kKeepaliveEvery = std::chrono::seconds(3);
constexpr auto kConnectWait = std::chrono::seconds(1);
constexpr std::size_t kQuickLineBytes = 64 * 1024;

// The application start that forwarders share: the first one to find no link starts it and
// waits for the link; the others that find no link meanwhile wait for that outcome.
struct SharedStart {
  std::mutex mutex;
  std::condition_variable done;
  bool running = false;
  std::optional<std::string> failure;  // of the last start
};

struct BridgeLink {
  std::mutex socket_mutex;
  int socket = -1;  // -1: not linked
  std::mutex in_flight_mutex;
  std::multiset<std::string> in_flight;  // compact JSON of the ids waiting for an answer
  std::mutex stdout_lock;
  SharedStart start;
};

void bridge_write_stdout(BridgeLink& link, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::lock_guard lock(link.stdout_lock);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t wrote = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // ignored: the bridge goes on
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void write_message(BridgeLink& link, const McpJson& message) {
  bridge_write_stdout(link, dump_compact(message));
}

void write_tool_failure(BridgeLink& link, const McpJson& id, std::string_view text) {
  write_message(link, tool_result_message(id, tl::unexpected(std::string(text))));
}

void bridge_reader_loop(int handle, std::shared_ptr<BridgeLink> link);

bool bridge_connect(const std::shared_ptr<BridgeLink>& link) {
  std::lock_guard lock(link->socket_mutex);
  if (link->socket >= 0) return true;
  auto endpoint = read_endpoint_file(mcp_endpoint_path());
  if (!endpoint) return false;
  int fd = peers::connect_loopback(endpoint->port, kConnectWait);
  if (fd < 0) return false;
  if (!peers::send_all(fd, endpoint->token + "\n")) {
    ::close(fd);
    return false;
  }
  int reader = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) {
    ::close(fd);
    return false;
  }
  link->socket = fd;
  platform::start_thread([reader, link] { bridge_reader_loop(reader, link); }).detach();
  return true;
}

void bridge_reader_loop(int handle, std::shared_ptr<BridgeLink> link) {
  LineSplitter lines(kMaxLineBytes);
  auto pass_on = [&link](StreamLine line) -> bool {
    if (line.too_long || !text::is_valid_utf8(line.text)) return false;
    if (json_nesting_depth(line.text) <= kMaxNesting) {
      McpJson answer = McpJson::parse(line.text, nullptr, false);
      if (answer.is_object() && answer.contains("id")) {
        std::lock_guard lock(link->in_flight_mutex);
        auto found = link->in_flight.find(dump_compact(answer["id"]));
        if (found != link->in_flight.end()) link->in_flight.erase(found);
      }
    }
    bridge_write_stdout(*link, line.text);
    return true;
  };
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(handle, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0)
        if (auto last = lines.finish()) pass_on(std::move(*last));
      break;
    }
    if (!lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), pass_on)) break;
  }
  ::close(handle);
  // The waiting ids are taken while `socket` is still held: a forwarder can only add an id once a
  // new link is stored, so an id sent on the next link is never failed here.
  std::multiset<std::string> unanswered;
  {
    std::lock_guard lock(link->socket_mutex);
    if (link->socket >= 0) {
      ::shutdown(link->socket, SHUT_RDWR);
      ::close(link->socket);
      link->socket = -1;
    }
    std::lock_guard in_flight(link->in_flight_mutex);
    unanswered.swap(link->in_flight);
  }
  for (const std::string& id : unanswered) {
    McpJson restored = McpJson::parse(id, nullptr, false);
    write_tool_failure(*link, restored.is_discarded() ? McpJson() : restored, kClosedBeforeAnswer);
  }
}

[[noreturn]] void bridge_keepalive_loop(std::shared_ptr<BridgeLink> link) {
  for (;;) {
    bridge_connect(link);
    std::this_thread::sleep_for(kKeepaliveEvery);
  }
}

// Starts the program's own file and waits for its link; none when linked. An application that
// never linked is ended before the failure is told.
std::optional<std::string> start_application_and_link(const std::shared_ptr<BridgeLink>& link) {
  char path[4096];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length < 0) return std::string(std::strerror(errno));
  path[length] = '\0';
  return start_and_link(ApplicationStart{path}, [&link] { return bridge_connect(link); });
}

std::optional<std::string> shared_start(const std::shared_ptr<BridgeLink>& link) {
  SharedStart& start = link->start;
  std::unique_lock lock(start.mutex);
  if (start.running) {
    start.done.wait(lock, [&start] { return !start.running; });
    if (start.failure) return start.failure;
    return bridge_connect(link) ? std::nullopt : std::optional<std::string>(std::string(kClosedBeforeAnswer));
  }
  start.running = true;
  lock.unlock();
  auto failure = start_application_and_link(link);
  lock.lock();
  start.running = false;
  start.failure = failure;
  start.done.notify_all();
  return failure;
}

void forget_in_flight(BridgeLink& link, const std::string& key) {
  std::lock_guard in_flight(link.in_flight_mutex);
  auto found = link.in_flight.find(key);
  if (found != link.in_flight.end()) link.in_flight.erase(found);
}

void bridge_forward_request(std::string line, McpJson id, std::shared_ptr<BridgeLink> link) {
  if (!bridge_connect(link)) {
    if (auto failure = shared_start(link)) return write_tool_failure(*link, id, *failure);
  }
  std::string key = dump_compact(id);
  {
    std::lock_guard lock(link->socket_mutex);
    if (link->socket < 0) return write_tool_failure(*link, id, kClosedBeforeAnswer);
    {
      std::lock_guard in_flight(link->in_flight_mutex);
      link->in_flight.insert(key);
    }
    line += '\n';
    if (peers::send_all(link->socket, line)) return;
    forget_in_flight(*link, key);
  }
  write_tool_failure(*link, id, kClosedBeforeAnswer);
}

// The quick path of a forward, taken on the main thread without waiting: when the link is open,
// its lock free and its send buffer has room for the whole line, the line is sent from here (a
// thread per request costs more than the round trip). False, having done nothing, otherwise.
bool forward_at_once(BridgeLink& link, const std::string& line, const McpJson& id) {
  std::unique_lock lock(link.socket_mutex, std::try_to_lock);
  if (!lock.owns_lock() || link.socket < 0) return false;
  std::string text = line + '\n';
  int buffer = 0;
  int queued = 0;
  socklen_t length = sizeof buffer;
  if (text.size() > kQuickLineBytes ||
      ::getsockopt(link.socket, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0 ||
      ::ioctl(link.socket, SIOCOUTQ, &queued) != 0 || buffer - queued < static_cast<int>(2 * text.size()))
    return false;
  std::string key = dump_compact(id);
  {
    std::lock_guard in_flight(link.in_flight_mutex);
    link.in_flight.insert(key);
  }
  ssize_t sent;
  do {
    sent = ::send(link.socket, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    forget_in_flight(link, key);
    return false;
  }
  // A line the kernel took in part is finished here, so that no other line can come between.
  if (sent >= 0 &&
      (static_cast<std::size_t>(sent) == text.size() ||
       peers::send_all(link.socket, std::string_view(text).substr(static_cast<std::size_t>(sent)))))
    return true;
  forget_in_flight(link, key);
  lock.unlock();
  write_tool_failure(link, id, kClosedBeforeAnswer);
  return true;
}

void handle_stdin_line(const std::shared_ptr<BridgeLink>& link, std::string line) {
  if (text::trim_unicode_space(line).empty()) return;
  auto parsed = parse_mcp_line(line);
  if (!parsed) return write_message(*link, parse_error_message(parsed.error()));
  auto request = read_request(*parsed);
  if (!request) return;
  if (auto answer = dispatch_mcp_method(request->id, request->method, request->params))
    return write_message(*link, *answer);
  if (request->method != "tools/call")
    return write_message(*link, method_not_found_message(request->id, request->method));
  if (tool_call_name(request->params) == "help") {
    std::optional<std::string> topic = help_topic(tool_call_arguments(request->params));
    return write_message(
        *link, tool_result_message(request->id,
                                   help(topic ? std::optional<std::string_view>(*topic) : std::nullopt)));
  }
  if (tool_call_name(request->params) == "quit_app" && !bridge_connect(link)) {
    McpJson not_running{{"note", "Velmara wasn't running."}, {"quit", true}};
    return write_message(*link, tool_result_message(request->id, not_running));
  }
  if (forward_at_once(*link, line, request->id)) return;
  platform::start_thread([line = std::move(line), id = std::move(request->id), link]() mutable {
    bridge_forward_request(std::move(line), std::move(id), link);
  }).detach();
}

[[noreturn]] void end_bridge(BridgeLink& link) {
  {
    std::lock_guard lock(link.socket_mutex);
    if (link.socket >= 0) {
      ::shutdown(link.socket, SHUT_RDWR);
      ::close(link.socket);
      link.socket = -1;
    }
  }
  std::_Exit(0);
}

}  // namespace

void run_mcp_bridge() {
  auto link = std::make_shared<BridgeLink>();
  platform::start_thread([link] { bridge_keepalive_loop(link); }).detach();
  LineSplitter lines(kMaxLineBytes);
  bool readable = true;
  auto take = [&](StreamLine line) -> bool {
    if (line.too_long) {
      write_message(*link, parse_error_message(fmt::format("line longer than {} bytes", kMaxLineBytes)));
      return true;
    }
    if (!text::is_valid_utf8(line.text)) return readable = false;
    handle_stdin_line(link, std::move(line.text));
    return true;
  };
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0)
        if (auto last = lines.finish()) take(std::move(*last));
      break;
    }
    if (!lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), take) || !readable) break;
  }
  end_bridge(*link);
}

}  // namespace velmara::mcp

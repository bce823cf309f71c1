// The reader thread owns the read end of the server's output (or of the relay connection) and a
// share of the line channel; it is never joined and ends at the end of the output (the killed
// child, the shut connection), at a read error, at a line that is not UTF-8 or too long, or once
// the link has gone.
#include "peers/link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/json_parse.h"
#include "peers/line_reader.h"
#include "peers/loopback.h"
#include "peers/server_process.h"
#include "platform/processes.h"
#include "text/utf8.h"

namespace velmara::peers {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBundleExecutable = ".app/Contents/MacOS/Soundminer";
constexpr std::string_view kServerName = "SMMCPServer";
constexpr std::string_view kDidNotAnswer = "Soundminer didn't answer in time";

// The reader thread and the link each hold a share, so the channel outlives whichever goes first.
// The mutex guards the queue and both flags: the reader sets reader_stopped, the closing link sets
// link_gone.
struct LineChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool reader_stopped = false;
  bool link_gone = false;
};

void push_line(LineChannel& channel, std::string line) {
  std::lock_guard lock(channel.mutex);
  channel.lines.push_back(std::move(line));
  channel.ready.notify_one();
}

// Owns `fd` and closes it. The loop ends at the first status other than a line, so a line past the
// bound stops the reading for good instead of being skipped.
void read_server_lines(int fd, std::shared_ptr<LineChannel> channel) {
  LineReader reader(fd, kMaxServerLineBytes, true);
  std::string line;
  while (reader.next(line) == LineReader::Status::line && text::is_valid_utf8(line)) {
    push_line(*channel, std::move(line));
    // push_line has released the mutex by now; locking it twice on one thread would deadlock. The
    // flag is looked at only after a line arrives, so a read that is waiting has to be ended by
    // closing the stream, as ~State does.
    std::lock_guard lock(channel->mutex);
    if (channel->link_gone) break;
  }
  ::close(fd);
  // Set under the lock and announced, so a request already waiting wakes at once instead of at its
  // deadline.
  std::lock_guard lock(channel->mutex);
  channel->reader_stopped = true;
  channel->ready.notify_all();
}

// Within the nesting bound of outside JSON: the answer reaches the page's writer.
Result<Json> parse_line(std::string_view line) {
  return app::parse_json(line);
}

// A failure in Soundminer's own words. While it cannot reach its app it says "not reachable"
// (the one answer a job waits out), so that answer is marked here, where the words arrive.
tl::unexpected<Error> soundminer_failure(std::string_view said) {
  constexpr std::string_view kNotReachable = "not reachable";
  const ErrorCause cause =
      said.find(kNotReachable) != std::string_view::npos ? ErrorCause::peer_unreachable : ErrorCause::none;
  return tl::unexpected(Error{fmt::format("Soundminer: {}", said), ErrorKind::internal, cause});
}

}  // namespace

struct SoundminerLink::State {
  ServerProcess server;  // none for a relayed link
  int relay = -1;        // the relay connection
  std::shared_ptr<LineChannel> lines;
  std::uint64_t next_id = 1;

  int writer() const { return relay >= 0 ? relay : server.input(); }

  // The reader ends with the killed child's output, or with the connection shut both ways.
  ~State() {
    // The reader holds its own duplicate of the socket, so close alone would leave its read
    // waiting; shutdown ends the connection for both descriptors.
    if (relay >= 0) {
      ::shutdown(relay, SHUT_RDWR);
      ::close(relay);
    }
    server = ServerProcess();
    if (lines) {
      std::lock_guard lock(lines->mutex);
      lines->link_gone = true;
      lines->lines.clear();
    }
  }
};

SoundminerLink::SoundminerLink(std::unique_ptr<State> state) : state_(std::move(state)) {}
SoundminerLink::SoundminerLink(SoundminerLink&&) noexcept = default;
SoundminerLink& SoundminerLink::operator=(SoundminerLink&&) noexcept = default;
SoundminerLink::~SoundminerLink() = default;

std::optional<fs::path> find_soundminer_server(const fs::path& proc) {
  const uid_t own = ::getuid();
  for (const platform::ProcessInfo& process : platform::list_processes(proc)) {
    if (process.uid != own || !process.exe.native().ends_with(kBundleExecutable)) continue;
    // The first parent_path drops the program's name and gives "Contents/MacOS", the second gives
    // "Contents", where "Resources" lies.
    fs::path server = process.exe.parent_path().parent_path() / "Resources" / kServerName;
    if (trusted_program(server)) return server;
  }
  return first_on_path(kServerName, [](const fs::path& server) { return trusted_program(server); });
}

bool soundminer_server_in_use(const fs::path& proc) {
  const uid_t own_user = ::getuid();
  const int own = ::getpid();
  for (const platform::ProcessInfo& process : platform::list_processes(proc)) {
    // Comparing the parent leaves out servers this process started itself, which would otherwise
    // count as in use by another program.
    if (process.uid == own_user && process.ppid != own && process.exe.filename() == kServerName) return true;
  }
  return false;
}

namespace {

// The dump escapes line feeds inside strings, so the message stays one line, and it replaces
// invalid UTF-8 instead of throwing. A write may take only part: if 4 of 10 bytes go, the next one
// starts at offset 4 with 6 left.
Result<void> write_link_line(int writer, const nlohmann::json& message) {
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::write(writer, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Lost the link to Soundminer: {}", std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Notifications carry no id and so never match. The id must come back as an unsigned number, as it
// was sent: the string "7" doesn't answer request 7.
bool answers(const Json& message, std::uint64_t id) {
  if (!message.is_object()) return false;
  auto found = message.find("id");
  return found != message.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == id;
}

}  // namespace

namespace {

// The handshake on a link whose reader runs: `initialize` (10 s), then "notifications/initialized".
Result<SoundminerLink> shake_hands(SoundminerLink link, int writer) {
  // The link is held by value, so an early return below destroys it and thereby closes it.
  nlohmann::json hello = {{"protocolVersion", "2025-06-18"},
                          {"capabilities", nlohmann::json::object()},
                          {"clientInfo", {{"name", "Velmara"}, {"version", "2.0.2"}}}};
  if (auto shaken = soundminer_request(link, "initialize", hello, std::chrono::seconds(10)); !shaken)
    return tl::unexpected(shaken.error());
  if (auto told = write_link_line(writer, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
      !told)
    return tl::unexpected(told.error());
  return link;
}

}  // namespace

Result<SoundminerLink> open_soundminer_link(const fs::path& server) {
  auto process = start_server_process(server);
  if (!process) return tl::unexpected(process.error());
  auto state = std::make_unique<SoundminerLink::State>();
  state->server = std::move(*process);
  state->lines = std::make_shared<LineChannel>();
  // take_output hands the descriptor to the thread, which closes it. The thread can be detached
  // because it keeps its own share of the channel.
  std::thread(read_server_lines, state->server.take_output(), state->lines).detach();
  // Read before the move below, after which `state` is null.
  int writer = state->writer();
  return shake_hands(SoundminerLink(std::move(state)), writer);
}

Result<SoundminerLink> open_relayed_soundminer_link(const RelayEndpoint& relay) {
  int socket = connect_loopback(relay.port, std::chrono::seconds(1));
  if (socket < 0) return fail("Couldn't reach Soundminer's relay: {}", std::strerror(errno));
  // The reader gets a descriptor of its own, so each side closes exactly one and neither closes a
  // number the other still uses.
  int reader = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (reader < 0 || !send_all(socket, relay.token + "\n")) {
    // Saved before the closes, which may change errno.
    int error = errno;
    if (reader >= 0) ::close(reader);
    ::close(socket);
    return fail("Couldn't reach Soundminer's relay: {}", std::strerror(error));
  }
  auto state = std::make_unique<SoundminerLink::State>();
  state->relay = socket;
  state->lines = std::make_shared<LineChannel>();
  std::thread(read_server_lines, reader, state->lines).detach();
  return shake_hands(SoundminerLink(std::move(state)), socket);
}

Result<Json> soundminer_request(SoundminerLink& link, std::string_view method, const nlohmann::json& params,
                                std::chrono::milliseconds timeout) {
  SoundminerLink::State& state = *link.state_;
  // The id is used up even when the request fails, so a late answer to a timed-out request can't
  // match a later one.
  const std::uint64_t id = state.next_id++;
  nlohmann::json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  if (auto written = write_link_line(state.writer(), message); !written)
    return tl::unexpected(written.error());
  // One deadline covers the whole wait: with a time-out of 10 s, 7 s spent on lines that don't
  // match leave 3 s.
  const auto deadline = Clock::now() + timeout;
  LineChannel& channel = *state.lines;
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(channel.mutex);
      if (!channel.ready.wait_until(lock, deadline,
                                    [&] { return !channel.lines.empty() || channel.reader_stopped; }))
        return fail_text(std::string(kDidNotAnswer), ErrorKind::unreadable);
      // The wait also ends when the reader stops. Lines queued before that are still served, and
      // only an empty queue gives up.
      if (channel.lines.empty()) return fail_text(std::string(kDidNotAnswer), ErrorKind::unreadable);
      line = std::move(channel.lines.front());
      channel.lines.pop_front();
    }
    auto answer = parse_line(line);
    // Notifications, lines that don't parse and late answers are dropped for good.
    if (!answer || !answers(*answer, id)) continue;
    if (auto error = answer->find("error"); error != answer->end()) {
      const Json* text = error->is_object() && error->contains("message") ? &(*error)["message"] : nullptr;
      return soundminer_failure(text != nullptr && text->is_string() ? text->get<std::string>() : "error");
    }
    auto result = answer->find("result");
    return result != answer->end() ? *result : Json();
  }
}

Result<Json> soundminer_tool_call(SoundminerLink& link, std::string_view name,
                                  const nlohmann::json& arguments, std::chrono::milliseconds timeout) {
  auto result = soundminer_request(link, "tools/call", {{"arguments", arguments}, {"name", name}}, timeout);
  if (!result) return result;
  // Stays empty unless the first content item is an object with a string "text"; later items
  // aren't read.
  std::string text;
  if (result->is_object()) {
    auto content = result->find("content");
    if (content != result->end() && content->is_array() && !content->empty() &&
        content->front().is_object()) {
      auto first = content->front().find("text");
      if (first != content->front().end() && first->is_string()) text = first->get<std::string>();
    }
  }
  auto parsed = parse_line(text);
  Json decoded = parsed ? std::move(*parsed) : Json(text);
  bool is_error = result->is_object() && result->contains("isError") && (*result)["isError"].is_boolean() &&
                  (*result)["isError"].get<bool>();
  // A tool can report failure in two ways: isError in the result, or "ok": false inside the
  // decoded text. The text {"ok":false,"error":"no file"} fails with "no file"; without a string
  // "error" the whole text is used.
  bool not_ok = decoded.is_object() && decoded.contains("ok") && decoded["ok"].is_boolean() &&
                !decoded["ok"].get<bool>();
  if (is_error || not_ok) {
    bool has_error = decoded.is_object() && decoded.contains("error") && decoded["error"].is_string();
    return soundminer_failure(has_error ? decoded["error"].get<std::string>() : text);
  }
  return decoded;
}

void close_soundminer_link(SoundminerLink&& link) {
  // The parameter is only a reference, so the reset closes the link now, not when the caller's
  // object dies. On a link already closed it does nothing.
  link.state_.reset();
}

}  // namespace velmara::peers

// The reader thread owns the read end of the server's output and a share of the line channel; it
// is never joined and ends at the end of the output (the killed child), at a read error, at a line
// that is not UTF-8 or too long, or once the link has gone. Pipes are close-on-exec and the child
// keeps no descriptor but its three standard ones, so no other child holds the server's input.
// (Boost.Process's own limit_handles also closes its exec error pipe in 1.74, so it is not used.)
#include "peers/link.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/json_parse.h"
#include "platform/processes.h"
#include "text/utf8.h"

namespace velmara::peers {
namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBundleExecutable = ".app/Contents/MacOS/Soundminer";
constexpr std::string_view kServerName = "SMMCPServer";
constexpr std::string_view kDidNotAnswer = "Soundminer didn't answer in time";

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

void read_server_lines(int fd, std::shared_ptr<LineChannel> channel) {
  std::string pending;
  char buffer[8192];
  bool going = true;
  while (going) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view bytes(buffer, static_cast<std::size_t>(n));
    while (going) {
      std::size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        pending.append(bytes);
        going = pending.size() <= kMaxServerLineBytes;
        break;
      }
      pending.append(bytes.substr(0, end));
      bytes.remove_prefix(end + 1);
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      if (pending.size() > kMaxServerLineBytes || !text::is_valid_utf8(pending)) {
        going = false;
        break;
      }
      push_line(*channel, std::exchange(pending, {}));
      std::lock_guard lock(channel->mutex);
      going = !channel->link_gone;
    }
  }
  ::close(fd);
  std::lock_guard lock(channel->mutex);
  channel->reader_stopped = true;
  channel->ready.notify_all();
}

// A server program this user may run and nobody else may have changed.
bool trusted_program(const fs::path& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return false;
  if (facts.st_uid != ::getuid() && facts.st_uid != 0) return false;
  if ((facts.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// In the child before exec: every descriptor above the standard three closes at exec (the
// spawner's own error pipe already does so, and keeps reporting a failed exec).
const auto keep_standard_descriptors = [](auto&) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
};

// Within the nesting bound of outside JSON: the answer reaches the page's writer.
Result<Json> parse_line(std::string_view line) {
  return app::parse_json(line);
}

}  // namespace

struct SoundminerLink::State {
  bp::child child;
  int writer = -1;
  std::shared_ptr<LineChannel> lines;
  std::uint64_t next_id = 1;

  // Killed, then waited for until it is gone: Boost's terminate reaps only a child that is already
  // dead when it looks, and marks it waited for, so its own wait would leave a zombie.
  ~State() {
    if (child.valid()) {
      const pid_t pid = child.id();
      std::error_code ignored;
      // Not running: already reaped by that look.
      if (child.running(ignored)) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      child.detach();
    }
    if (writer >= 0) ::close(writer);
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
    fs::path server = process.exe.parent_path().parent_path() / "Resources" / kServerName;
    if (trusted_program(server)) return server;
  }
  const char* search = std::getenv("PATH");
  std::string_view folders = search != nullptr ? search : "";
  while (!folders.empty()) {
    std::size_t end = folders.find(':');
    std::string_view folder = folders.substr(0, end);
    folders.remove_prefix(end == std::string_view::npos ? folders.size() : end + 1);
    if (folder.empty() || folder.front() != '/') continue;  // never the working folder
    fs::path server = fs::path(folder) / kServerName;
    if (trusted_program(server)) return server;
  }
  return std::nullopt;
}

bool soundminer_server_in_use(const fs::path& proc) {
  const uid_t own_user = ::getuid();
  const int own = ::getpid();
  for (const platform::ProcessInfo& process : platform::list_processes(proc)) {
    if (process.uid == own_user && process.ppid != own && process.exe.filename() == kServerName) return true;
  }
  return false;
}

namespace {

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

bool answers(const Json& message, std::uint64_t id) {
  if (!message.is_object()) return false;
  auto found = message.find("id");
  return found != message.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == id;
}

}  // namespace

Result<SoundminerLink> open_soundminer_link(const fs::path& server) {
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return fail("No stdin for Soundminer's link");
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return fail("No stdout for Soundminer's link");
  }
  bp::pipe to_server(input[0], input[1]);
  bp::pipe from_server(output[0], output[1]);
  auto state = std::make_unique<SoundminerLink::State>();
  std::error_code started;
  state->child =
      bp::child(bp::exe = server.string(), bp::std_in<to_server, bp::std_out> from_server,
                bp::std_err > bp::null, bp::extend::on_exec_setup = keep_standard_descriptors, started);
  if (started) {
    state->child = bp::child();
    return fail("Couldn't start Soundminer's link: {}", started.message());
  }
  state->writer = to_server.native_sink();
  to_server.assign_sink(-1);
  int reader = from_server.native_source();
  from_server.assign_source(-1);
  state->lines = std::make_shared<LineChannel>();
  std::thread(read_server_lines, reader, state->lines).detach();

  SoundminerLink link(std::move(state));
  nlohmann::json hello = {{"protocolVersion", "2025-06-18"},
                          {"capabilities", nlohmann::json::object()},
                          {"clientInfo", {{"name", "Velmara"}, {"version", "2.0.2"}}}};
  if (auto shaken = soundminer_request(link, "initialize", hello, std::chrono::seconds(10)); !shaken)
    return tl::unexpected(shaken.error());
  if (auto told =
          write_link_line(link.state_->writer, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
      !told)
    return tl::unexpected(told.error());
  return link;
}

Result<Json> soundminer_request(SoundminerLink& link, std::string_view method, const nlohmann::json& params,
                                std::chrono::milliseconds timeout) {
  SoundminerLink::State& state = *link.state_;
  const std::uint64_t id = state.next_id++;
  nlohmann::json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  if (auto written = write_link_line(state.writer, message); !written) return tl::unexpected(written.error());
  const auto deadline = Clock::now() + timeout;
  LineChannel& channel = *state.lines;
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(channel.mutex);
      if (!channel.ready.wait_until(lock, deadline,
                                    [&] { return !channel.lines.empty() || channel.reader_stopped; }))
        return fail_text(std::string(kDidNotAnswer), ErrorKind::unreadable);
      if (channel.lines.empty()) return fail_text(std::string(kDidNotAnswer), ErrorKind::unreadable);
      line = std::move(channel.lines.front());
      channel.lines.pop_front();
    }
    auto answer = parse_line(line);
    if (!answer || !answers(*answer, id)) continue;
    if (auto error = answer->find("error"); error != answer->end()) {
      const Json* text = error->is_object() && error->contains("message") ? &(*error)["message"] : nullptr;
      return fail("Soundminer: {}",
                  text != nullptr && text->is_string() ? text->get<std::string>() : "error");
    }
    auto result = answer->find("result");
    return result != answer->end() ? *result : Json();
  }
}

Result<Json> soundminer_tool_call(SoundminerLink& link, std::string_view name,
                                  const nlohmann::json& arguments, std::chrono::milliseconds timeout) {
  auto result = soundminer_request(link, "tools/call", {{"arguments", arguments}, {"name", name}}, timeout);
  if (!result) return result;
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
  bool not_ok = decoded.is_object() && decoded.contains("ok") && decoded["ok"].is_boolean() &&
                !decoded["ok"].get<bool>();
  if (is_error || not_ok) {
    bool has_error = decoded.is_object() && decoded.contains("error") && decoded["error"].is_string();
    return fail("Soundminer: {}", has_error ? decoded["error"].get<std::string>() : text);
  }
  return decoded;
}

void close_soundminer_link(SoundminerLink&& link) {
  link.state_.reset();
}

}  // namespace velmara::peers

// The assistant bridge end to end. (1) A tools/call the application answers (an unknown tool
// name), through `velmara --mcp` to the running application and back, one at a time, against a
// line echo (`cat`) over the same kind of pipes: median and p99 round trips and their ratio.
// (2) 100 calls in flight through one bridge, held by a benchmark tool layer on the real link
// server (in this process) until all have arrived: every call answered with its own id, with the
// peak threads and resident memory of the bridge and of this process. Load average beside each.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/codecs/decoder_helper.h"
#include "mcp/endpoint.h"
#include "mcp/link_server.h"
#include "support/report.h"

// POSIX leaves the declaration of this variable to the program. Piped reads it to pass the
// inherited environment on to its children.
extern char** environ;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using velmara::bench::load_average;

// A child on two pipes: its standard input and output.
struct Piped {
  pid_t pid = -1;
  // Named from the child's side: in is the write end that feeds its standard input, out the read
  // end of its standard output. The value -1 means there is nothing to close, which the destructor
  // relies on.
  int in = -1;
  int out = -1;
  // Bytes already read from the child but not yet returned as a line. They must survive between
  // read_line calls, because one read can bring several lines.
  std::string pending;

  Piped(std::vector<std::string> argv, std::vector<std::string> extra_env) {
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps these descriptors out of children started later. If a later child
    // inherited the write end, closing in here would not give the first child its end of input.
    // The copies made by dup2 below do not carry the flag, so descriptors 0 and 1 stay open in the
    // child.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      bool replaced = false;
      // Names are compared with their equals sign: for "HOME=/tmp/x" the key is "HOME=", which
      // replaces an inherited "HOME=/root" but leaves "HOMEPAGE=a" alone.
      for (const std::string& mine : extra_env)
        if (entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1)) replaced = true;
      if (!replaced) env_text.push_back(entry);
    }
    std::vector<char*> env;
    // Pointers are taken only once env_text is complete, since adding a string could move the
    // others and leave the pointers dangling. The list ends with a null pointer, as the spawn call
    // requires.
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    // The p variant searches PATH, which is how plain "cat" is found.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) std::abort();
    // The child now has its own copies, so the parent drops the child's ends. With the write end
    // of from_child still open here, a read after the child's exit would block instead of
    // reporting the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
  }
  // Closing the pipes first lets a child that stops at end of input finish; waitpid then reaps it.
  // The wait has no limit, so a child that keeps running without input must be signalled
  // beforehand.
  ~Piped() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
  }
  void write_line(const std::string& line) {
    std::string text = line + "\n";
    // A pipe may accept only part of the text, so the loop continues from the first byte not yet
    // written.
    for (std::size_t at = 0; at < text.size();) {
      ssize_t wrote = ::write(in, text.data() + at, text.size() - at);
      if (wrote <= 0) std::abort();
      at += static_cast<std::size_t>(wrote);
    }
  }
  // Gives the next line without its newline and reads only when pending holds no complete one. If
  // a read brings "a\nb\nc", this call returns "a", the next returns "b" without reading, and "c"
  // waits for its newline. End of output aborts the benchmark.
  std::string read_line() {
    for (;;) {
      if (auto end = pending.find('\n'); end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
      }
      char buffer[65536];
      ssize_t got = ::read(out, buffer, sizeof buffer);
      if (got <= 0) std::abort();
      pending.append(buffer, static_cast<std::size_t>(got));
    }
  }
};

struct Spread {
  double median_us;
  double p99_us;
};

// Sends a line only after the answer to the one before has been read, so the times are pure round
// trips with no queueing. The child must answer each line with exactly one line, and rounds must
// be at least 1.
Spread round_trips(Piped& child, const std::string& line, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    child.write_line(line);
    (void)child.read_line();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With 2000 rounds these are the sorted entries 1000 and 1980. With 100 rounds the second index
  // is 99, which is simply the slowest call.
  return {times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 99 / 100)]};
}

std::string make_home() {
  // mkdtemp overwrites the X characters in place, so it needs a writable string. The caller
  // removes the folder.
  std::string pattern = (fs::temp_directory_path() / "velmara-bench-mcp-XXXXXX").string();
  return mkdtemp(pattern.data());
}

struct Status {
  long threads = 0;
  long rss_kib = 0;  // VmHWM: the peak
};
// Reads the file word by word and takes the number after each wanted key; other words, units
// included, fall through. When the process is gone the file does not open and both numbers stay 0.
Status status_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  Status status;
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> status.threads;
    if (key == "VmHWM:") in >> status.rss_kib;
  }
  return status;
}

void bridge_against_echo(int rounds) {
  std::string home = make_home();
  // The application and the bridge get the same private home, so the bridge finds this application
  // through its endpoint file and not one the user may have running.
  std::vector<std::string> env{"HOME=" + home, "VELMARA_WINDOW=none",
                               "XDG_DATA_HOME=" + home + "/.local/share"};
  Piped app({VELMARA_BINARY}, env);
  fs::path endpoint = fs::path(home) / ".local/share/Velmara/mcp-endpoint.json";
  // The bridge is started only once the endpoint file can be read, as that file tells it where to
  // connect.
  while (!velmara::mcp::read_endpoint_file(endpoint))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Piped bridge({VELMARA_BINARY, "--mcp"}, env);
  Piped echo({"cat"}, {});
  // An unknown tool name keeps the application's own work small, so the time measured is mostly
  // that of the path there and back.
  const std::string call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"bench_unknown","arguments":{}}})";
  round_trips(bridge, call, 50);  // links and warms up
  round_trips(echo, call, 50);
  Spread through_bridge = round_trips(bridge, call, rounds);
  Spread through_cat = round_trips(echo, call, rounds);
  std::printf("tools/call through velmara --mcp: median %.1f us, p99 %.1f us (%d calls)\n",
              through_bridge.median_us, through_bridge.p99_us, rounds);
  std::printf("line echo through cat:            median %.1f us, p99 %.1f us\n", through_cat.median_us,
              through_cat.p99_us);
  std::printf("ratio bridge/cat: median %.1fx, p99 %.1fx (%s)\n",
              through_bridge.median_us / through_cat.median_us, through_bridge.p99_us / through_cat.p99_us,
              load_average().c_str());
  std::fflush(stdout);
  ::close(bridge.in);
  // Marks the descriptor as closed so the destructor does not close the same number again, which
  // might by then belong to another file.
  bridge.in = -1;
  ::kill(app.pid, SIGTERM);
  ::close(app.in);
  app.in = -1;
  fs::remove_all(home);
}

void calls_in_flight(int calls) {
  std::string home = make_home();
  asio::io_context io;
  // The hold runs on one strand: every call waits on the timer until the last one cancels it.
  auto strand = asio::make_strand(io);
  // This expiry time is never reached, so only the cancel can end the waits.
  asio::steady_timer all_arrived(strand, asio::steady_timer::time_point::max());
  int arrived = 0;
  auto hold = [&](std::string name) -> asio::awaitable<velmara::mcp::ToolOutcome> {
    // With 100 calls, 99 wait and the last one wakes them without waiting itself. On the strand
    // nothing runs between the count and the start of the wait, so the cancel cannot come before
    // an earlier call's wait and miss it. The same strand lets arrived be a plain int.
    if (++arrived == calls) {
      all_arrived.cancel();
    } else {
      boost::system::error_code ignored;
      // A cancelled wait ends with an error code; redirect_error stores it, where a plain await
      // would throw.
      co_await all_arrived.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // The name goes back as a JSON string, quotes included, which is the text the answers are
    // checked against below.
    co_return velmara::mcp::McpJson(name);
  };
  auto app = std::make_shared<velmara::mcp::McpApp>();
  app->runtime = io.get_executor();
  app->tools = [&](const velmara::mcp::McpApp&, std::string name,
                   velmara::mcp::McpJson) -> asio::awaitable<velmara::mcp::ToolOutcome> {
    // The server may call this from any of the four runtime threads; spawning on the strand brings
    // the calls together there.
    return asio::co_spawn(strand, hold(std::move(name)), asio::use_awaitable);
  };
  fs::path endpoint = fs::path(home) / ".local/share/Velmara/mcp-endpoint.json";
  std::promise<std::uint16_t> listening;
  velmara::mcp::start_mcp_server(
      app, {endpoint, velmara::mcp::kMaxLineBytes, [&](std::uint16_t port) { listening.set_value(port); }});
  std::vector<std::thread> runtime;
  for (int i = 0; i < 4; ++i) runtime.emplace_back([&] { io.run(); });
  // Waits until the server reports its port, so the bridge is not started before there is
  // something to connect to. The number itself is not needed here.
  listening.get_future().get();

  Piped bridge({VELMARA_BINARY, "--mcp"}, {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share"});
  std::atomic<bool> sampling{true};
  std::atomic<long> bridge_threads{0};
  std::atomic<long> own_threads{0};
  // The status file gives only the current thread count, so its peak has to be sampled, and a
  // spike shorter than the half-millisecond pause can be missed. The count for this process
  // includes this sampler, the four runtime threads and the main thread.
  std::thread sampler([&] {
    while (sampling) {
      bridge_threads = std::max(bridge_threads.load(), status_of(bridge.pid).threads);
      own_threads = std::max(own_threads.load(), status_of(getpid()).threads);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  auto start = Clock::now();
  // All calls are written before the first answer is read, because no answer comes until the last
  // call has arrived; reading in between would wait forever. The lines are under 80 bytes, so 100
  // of them fit in an ordinary Linux pipe buffer.
  for (int id = 1; id <= calls; ++id)
    bridge.write_line(fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"call{}"}}}})", id, id));
  // A set, so a repeated id shows: 100 answers with one id twice leave 99 entries and the report
  // says NO.
  std::set<long> answered;
  bool own_ids = true;
  for (int i = 0; i < calls; ++i) {
    auto answer = velmara::mcp::McpJson::parse(bridge.read_line());
    long id = answer["id"].get<long>();
    // Answers may come in any order, so each is checked against its own id: id 7 must carry the
    // text "call7" with its quotes.
    own_ids = own_ids && answer["result"]["content"][0]["text"] == fmt::format("\"call{}\"", id);
    answered.insert(id);
  }
  double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Read while the bridge still runs, since its status is lost once it has ended. One reading is
  // enough for memory, as the kernel keeps that peak itself.
  Status bridge_status = status_of(bridge.pid);
  sampling = false;
  sampler.join();
  // The memory peak covers the whole life of this process, so it includes the echo comparison that
  // ran before.
  Status own_status = status_of(getpid());
  std::printf(
      "%d calls in flight through one bridge: %zu answered, each with its own id: %s, %.1f ms in all\n",
      calls, answered.size(), own_ids && answered.size() == static_cast<std::size_t>(calls) ? "yes" : "NO",
      elapsed_ms);
  std::printf(
      "bridge: peak threads %ld, peak RSS %.1f MiB; link server process: peak threads %ld, peak RSS %.1f MiB "
      "(%s)\n",
      bridge_threads.load(), bridge_status.rss_kib / 1024.0, own_threads.load(), own_status.rss_kib / 1024.0,
      load_average().c_str());
  std::fflush(stdout);
  ::close(bridge.in);
  bridge.in = -1;
  // The server would keep run() busy, so the context is stopped outright. The threads must be
  // joined before this function returns, because the tool layer and the hold refer to its local
  // variables.
  io.stop();
  for (auto& thread : runtime) thread.join();
  fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  // At least 100 rounds are run, also when the argument is not a number and atoi gives 0.
  bridge_against_echo(std::max(rounds, 100));
  calls_in_flight(100);
  return 0;
}

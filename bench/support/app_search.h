// The application as a user runs it, for the benchmarks that time a command from outside: the
// program as `make run` builds it (the bench build's own `velmara`, built the same way) started
// as a child with VELMARA_WINDOW=none and a fresh home folder, optionally pinned to one CPU, a
// page on its event socket, and the page's requests timed to the last byte of the reply. The
// child's CPU time and memory are read from /proc, its peak started again before a measured pass.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_app.h"
#include "page_client.h"
#include "support/page_session.h"

namespace velmara::bench {

// Runs `work` with this thread (and so every child it starts) allowed only on `cpu`; the
// thread's own set is back afterwards.
template <class Work>
auto on_one_cpu(int cpu, Work&& work) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ::sched_getaffinity(0, sizeof before, &before);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ::sched_setaffinity(0, sizeof one, &one);
  struct Restore {
    cpu_set_t set;
    ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{before};
  return work();
}

// The last CPU this process may run on.
inline int last_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  for (int cpu = CPU_SETSIZE - 1; cpu > 0; --cpu)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return 0;
}

class RunningApp {
 public:
  // Starts `program` with HOME=`home`; with `cpu`, every thread of it runs on that CPU only.
  RunningApp(const std::string& program, const std::filesystem::path& home, std::optional<int> cpu) {
    std::filesystem::create_directories(home);
    auto start = [&] { return test_support::spawn_desktop_app(program, home, {"PATH=/usr/bin:/bin"}); };
    auto spawned = cpu ? on_one_cpu(*cpu, start) : start();
    if (!spawned) give_up(spawned.error().message);
    pid_ = spawned->pid;
    const auto launch = test_support::read_launch(spawned->stdout_fd);
    ::close(spawned->stdout_fd);  // nothing more is written there
    if (!launch) give_up(launch.error().message);
    port_ = launch->port;
    auto session = test_support::open_page_session(port_, launch->token);
    if (!session) give_up(session.error().message);
    session_ = std::move(*session);
    page_.emplace(port_, session_);
    while (!page_->connected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RunningApp() {
    page_.reset();
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  Received invoke(const std::string& name, const std::string& body) const {
    return invoke_as_page(port_, session_, name, body);
  }

  // User plus system CPU seconds of every thread of the application so far.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number)
      if (number >= 14) ticks += std::strtod(field.c_str(), nullptr);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Starts the peak resident set ("VmHWM") again from the resident set now.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

  // "VmHWM" (the peak resident set) or "VmRSS" of the application, in MiB.
  double memory_mib(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with(key + ":")) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
    return 0;
  }

 private:
  [[noreturn]] static void give_up(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
  }

  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
  test_support::PageSession session_;
  std::optional<PageListener> page_;
};

}  // namespace velmara::bench

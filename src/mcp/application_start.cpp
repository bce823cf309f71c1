// The reaper thread waits for the started process without reaping it (WNOWAIT), then marks it
// ended and reaps it under one mutex: while the mark is not set the process id is still ours, so
// signalling its group never reaches another process that took the id over.
#include "mcp/application_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/signal_stack.h"

// Starts a program in a session of its own and polls a callback until it reports a link or the
// time runs out. The starting side and a detached reaper thread share one StartedProcess, whose
// mutex guards the ended mark. After a link the caller simply returns and the reaper stays behind;
// after a time-out the process group is signalled and the reaper's mark awaited.
extern char** environ;

namespace velmara::mcp {
namespace {

constexpr std::string_view kDidNotStart = "Velmara didn't start. Open it, then try again.";

struct StartedProcess {
  pid_t pid = 0;
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;
};

void reap_when_ended(std::shared_ptr<StartedProcess> process) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(process->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // The child has already exited here, so waitpid returns without a long wait under the mutex.
  std::lock_guard lock(process->mutex);
  int status = 0;
  while (::waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
  }
  process->ended = true;
  process->ended_signal.notify_all();
}

// Its whole session's process group: the application and any program it started meanwhile.
void end_started(StartedProcess& process, std::chrono::milliseconds end_wait) {
  std::unique_lock lock(process.mutex);
  if (!process.ended) ::kill(-process.pid, SIGTERM);
  // Waiting releases the mutex, which the reaper needs to set the mark. On a time-out the lock is
  // held again with the mark unset, so the SIGKILL below still hits our own group.
  if (process.ended_signal.wait_for(lock, end_wait, [&] { return process.ended; })) return;
  ::kill(-process.pid, SIGKILL);
  process.ended_signal.wait_for(lock, end_wait, [&] { return process.ended; });
}

std::shared_ptr<StartedProcess> start_program(const std::filesystem::path& program, std::string& failure) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // SETSID makes the child's pid its group id, which the kill on -pid relies on; the empty mask
  // keeps it from inheriting signals this thread blocks.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t child = 0;
  int spawned = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    failure = "could not open Velmara: " + std::string(std::strerror(spawned));
    return nullptr;
  }
  auto process = std::make_shared<StartedProcess>();
  process->pid = child;
  platform::start_thread([process] { reap_when_ended(process); }).detach();
  return process;
}

}  // namespace

std::optional<std::string> start_and_link(const ApplicationStart& start,
                                          const std::function<bool()>& linked) {
  std::string failure;
  auto process = start_program(start.program, failure);
  if (!process) return failure;
  const auto started = std::chrono::steady_clock::now();
  // The limit is tested before each sleep, so the last look can come up to one `look_every` late;
  // a zero `link_wait` never looks at all.
  while (std::chrono::steady_clock::now() - started < start.link_wait) {
    std::this_thread::sleep_for(start.look_every);
    if (linked()) return std::nullopt;
  }
  end_started(*process, start.end_wait);
  return std::string(kDidNotStart);
}

}  // namespace velmara::mcp

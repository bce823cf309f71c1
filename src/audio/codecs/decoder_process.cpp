/*
 * Spawns copies of this executable as decoder helpers, limits their resources, and either keeps
 * them for reuse or kills them. acquire_decoder prefers the helper kept last and falls back to
 * DecoderProcess::start; the holder grants CPU time per file with allow_cpu_seconds and hands the
 * helper back through release_decoder. A DecoderProcess is the sole owner of its pid and socket,
 * with -1 marking either as absent, so moves, reason_gone and end can run in sequence without
 * touching a process twice. The pool and the list of killed but unreaped pids are shared by the
 * whole process, each under its own mutex.
 */
#include "audio/codecs/decoder_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/process_mode.h"
#include "audio/codecs/decode_any.h"

extern char** environ;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang answers through __has_feature, GCC through the __SANITIZE_ macros below, so both are
// asked.
#define VELMARA_DECODER_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMARA_DECODER_UNDER_SANITIZER 1
#endif

namespace velmara::codecs {
namespace {

// Idle helpers kept: as many as files decode at once on the data-parallel pool, within bounds.
size_t idle_helpers() {
  // 2 hardware threads give 4 and 64 give 32; a count the library cannot tell is reported as 0 and
  // also gives 4.
  static const size_t count = std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 32);
  return count;
}
// Set in a helper's environment: an executable that was started as a helper but does not serve
// as one (it lacks the decoder mode) must not start helpers of its own in turn.
constexpr const char* kHelperMark = "VELMARA_DECODER_HELPER=1";

// The longest end() waits for a killed helper before leaving it to reap_gone.
constexpr int kDeathWaitMilliseconds = 1000;

// Helpers ended but not yet reaped; each later look at the pool reaps those that have gone.
std::mutex reaping_mutex;
std::vector<pid_t> unreaped;

void reap_gone() {
  std::lock_guard lock(reaping_mutex);
  // With WNOHANG a helper still dying yields 0 and stays listed. ECHILD means there is no such
  // child left to wait for, so the pid is dropped instead of being retried forever.
  std::erase_if(unreaped, [](pid_t pid) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    return got == pid || (got < 0 && errno == ECHILD);
  });
}

// The environment a helper starts with: this one, and under a sanitizer its options extended by
// the limits that stand for the data limit.
std::vector<std::string> helper_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  entries.emplace_back(kHelperMark);
#ifdef VELMARA_DECODER_UNDER_SANITIZER
  const std::string limits =
      fmt::format("allocator_may_return_null=1:max_allocation_size_mb={}:hard_rss_limit_mb={}",
                  kDecoderMemoryLimit >> 20, 2 * (kDecoderMemoryLimit >> 20));
  for (std::string_view name : {"ASAN_OPTIONS=", "TSAN_OPTIONS="}) {
    bool found = false;
    for (auto& entry : entries) {
      if (entry.starts_with(name)) {
        // Options already set are kept: `ASAN_OPTIONS=a=1` becomes `ASAN_OPTIONS=a=1:` plus the
        // limits, while a bare `ASAN_OPTIONS=` takes them without the colon.
        entry += (entry.size() > name.size() ? ":" : "") + limits;
        found = true;
      }
    }
    if (!found) entries.push_back(std::string(name) + limits);
  }
#endif
  return entries;
}

double cpu_seconds_of(pid_t pid) {
  clockid_t clock;
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

void set_limit(pid_t pid, int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  ::prlimit(pid, static_cast<__rlimit_resource>(resource), &limit, nullptr);
}

struct Pool {
  std::mutex mutex;
  std::vector<DecoderProcess> idle;
};

Pool& pool() {
  static Pool* shared = new Pool();  // helpers outlive static destruction; their sockets close at exit
  return *shared;
}

}  // namespace

Result<DecoderProcess> DecoderProcess::start() {
  const std::string_view mark = kHelperMark;
  // Only the part before `=` is looked up, so the variable blocks a start whatever its value.
  const size_t equals = mark.find('=');
  if (const char* set = ::getenv(std::string(mark.substr(0, equals)).c_str()); set != nullptr)
    return fail_text("could not start: this executable has no decoder mode");
  int ends[2];
  // Both ends are close-on-exec so that a process spawned meanwhile by another thread inherits
  // neither; a stray copy would keep the socket open and hide the closing that tells each side the
  // other has gone.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return fail("could not start: {}", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The actions run in order: the helper's end must become standard input before the last action
  // closes every descriptor above standard error, the original of that end included.
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored and blocked signals survive an exec. SIGXCPU must have its default effect, or passing
  // the CPU limit would not end the helper and reason_gone could not report it.
  sigaddset(&defaults, SIGXCPU);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 makes the helper the leader of a new group numbered like its pid, which is what lets
  // end() signal `-pid_`.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = "velmara";
  std::string mode = app::kDecoderArgument;
  char* argv[] = {program.data(), mode.data(), nullptr};
  std::vector<std::string> environment = helper_environment();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    ::close(ends[0]);
    return fail("could not start: {}", std::strerror(spawned));
  }
  // From here the object owns the child and the socket. The limits are applied from outside to a
  // running helper, but before the caller gets its socket, so before it can be sent a file.
  DecoderProcess process(pid, ends[0]);
#ifndef VELMARA_DECODER_UNDER_SANITIZER
  set_limit(pid, RLIMIT_DATA, kDecoderMemoryLimit, kDecoderMemoryLimit);
#endif
  set_limit(pid, RLIMIT_CORE, 0, 0);
  return process;
}

DecoderProcess::DecoderProcess(DecoderProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      socket_(std::exchange(other.socket_, -1)),
      cpu_limit_(other.cpu_limit_) {}

DecoderProcess& DecoderProcess::operator=(DecoderProcess&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    socket_ = std::exchange(other.socket_, -1);
    cpu_limit_ = other.cpu_limit_;
  }
  return *this;
}

DecoderProcess::~DecoderProcess() {
  end();
}

void DecoderProcess::allow_cpu_seconds(double seconds) {
  if (pid_ < 0) return;
  // RLIMIT_CPU counts whole seconds over the process's entire life, so time spent on earlier files
  // is added first: 3.2 s used plus 10 s allowed gives a limit of 14. Only the soft limit is set,
  // so the next file can raise it.
  cpu_limit_ = std::ceil(cpu_seconds_of(pid_) + seconds);
  set_limit(pid_, RLIMIT_CPU, static_cast<rlim_t>(cpu_limit_), RLIM_INFINITY);
}

std::string DecoderProcess::reason_gone() {
  if (pid_ < 0) return kNoAnswerReason;
  ::close(std::exchange(socket_, -1));
  int status = 0;
  pid_t got;
  do {
    // This wait blocks. Closing our end first lets a helper that is waiting for an ask see the end
    // of its input and exit.
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  // Once reaped, the pid may be given to another process, so end() must not find it here.
  pid_ = -1;
  if (got < 0) return kNoAnswerReason;
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    if (signal == SIGXCPU) return kOutOfTimeReason;
    const char* name = ::strsignal(signal);
    return fmt::format("crashed: {}", name != nullptr ? name : std::to_string(signal));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return fmt::format("crashed: exit code {}", WEXITSTATUS(status));
  return "ended";
}

void DecoderProcess::end() {
  if (socket_ >= 0) ::close(std::exchange(socket_, -1));
  // Also a guard for moved-from objects: kill with pid -1 would signal every process this one is
  // permitted to signal.
  if (pid_ < 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // A killed helper is gone at once, unless it waits on a device: then it is reaped later.
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) {
    // A pidfd turns readable when its process exits, which gives a wait with a time limit that
    // waitpid lacks. If none can be had, the second look follows at once.
    if (const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)); watch >= 0) {
      pollfd gone{watch, POLLIN, 0};
      ::poll(&gone, 1, kDeathWaitMilliseconds);
      ::close(watch);
    }
    if (::waitpid(pid_, &status, WNOHANG) != pid_) {
      std::lock_guard lock(reaping_mutex);
      unreaped.push_back(pid_);
    }
  }
  pid_ = -1;
}

bool DecoderProcess::idle() const {
  if (pid_ < 0 || socket_ < 0) return false;
  pollfd watched{socket_, POLLIN, 0};
  // Zero means no event at all. Unread bytes and a hang-up both make poll return 1, so a helper
  // that died while pooled is not idle either.
  return ::poll(&watched, 1, 0) == 0;
}

Result<DecoderProcess> acquire_decoder() {
  reap_gone();
  {
    Pool& shared = pool();
    std::lock_guard lock(shared.mutex);
    while (!shared.idle.empty()) {
      DecoderProcess process = std::move(shared.idle.back());
      shared.idle.pop_back();
      // A helper that fails the check is ended by its destructor, and the next one is tried.
      if (process.idle()) return process;
    }
  }
  return DecoderProcess::start();
}

// Release only when no reply is owed: an answer still being worked out has sent nothing and cannot
// be seen by idle(). A helper that is not kept is ended when the parameter is destroyed, after the
// lock is released.
void release_decoder(DecoderProcess process) {
  if (!process.idle()) return;
  Pool& shared = pool();
  std::lock_guard lock(shared.mutex);
  if (shared.idle.size() < idle_helpers()) shared.idle.push_back(std::move(process));
}

}  // namespace velmara::codecs

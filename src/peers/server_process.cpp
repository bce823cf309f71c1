// The child is spawned through Boost.Process, whose exec error pipe reports a failed exec; in the
// child before exec every descriptor above the standard three is marked close-on-exec (Boost's own
// limit_handles also closes that error pipe in 1.74, so it is not used) and the child leads a new
// process group. The bounded wait of end() watches a pidfd, so it returns as soon as the child
// leaves.
#include "peers/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

namespace velmara::peers {
namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;

const auto prepare_child = [](auto&) {
  ::setpgid(0, 0);
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<std::string> untrusted_reason(const fs::path& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(facts.st_mode)) return std::string("not a regular file");
  if (facts.st_uid != ::getuid() && facts.st_uid != 0) return std::string("another user owns it");
  if ((facts.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("others may change it");
  if (::access(path.c_str(), X_OK) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

bool trusted_program(const fs::path& path) {
  return !untrusted_reason(path);
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
  }
  return *this;
}

ServerProcess::~ServerProcess() {
  kill_and_reap();
}

int ServerProcess::take_output() {
  return std::exchange(output_, -1);
}

void ServerProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // should it have left its group
}

void ServerProcess::kill_and_reap() {
  close_fd(input_);
  close_fd(output_);
  if (pid_ <= 0) return;
  kill_now();
  reap(pid_);
  pid_ = -1;
}

void ServerProcess::end(std::chrono::milliseconds grace) {
  close_fd(input_);
  if (pid_ <= 0) return;
  int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (watch >= 0) {
    pollfd gone{watch, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&gone, 1, static_cast<int>(grace.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(watch);
  }
  kill_and_reap();
}

Result<ServerProcess> start_server_process(const fs::path& program) {
  if (auto untrusted = untrusted_reason(program))
    return fail("Couldn't start Soundminer's link: {}", *untrusted);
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
  std::error_code started;
  bp::child child(bp::exe = program.string(), bp::std_in<to_server, bp::std_out> from_server,
                  bp::std_err > bp::null, bp::extend::on_exec_setup = prepare_child, started);
  if (started) return fail("Couldn't start Soundminer's link: {}", started.message());
  ServerProcess process;
  process.pid_ = child.id();
  child.detach();  // reaped by the ServerProcess
  process.input_ = to_server.native_sink();
  to_server.assign_sink(-1);
  process.output_ = from_server.native_source();
  from_server.assign_source(-1);
  return process;
}

}  // namespace velmara::peers

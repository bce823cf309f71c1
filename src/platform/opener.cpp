/*
 * Starts a program from an argument vector and returns once the spawn call has answered, while a
 * detached thread waits for the child. Opening a target with the desktop is the same path with a
 * two-element vector, so its checks and errors are the same. Success means that the program was
 * started, not that it did its work, because its exit status is dropped.
 */
#include "platform/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "platform/signal_stack.h"

extern char** environ;

namespace velmara::platform {

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("No program to start");
  // The program would see each argument only up to its NUL.
  for (const std::string& arg : argv)
    if (arg.find('\0') != std::string::npos)
      return fail_as(ErrorKind::refused, "Could not start {}: an argument holds a NUL character",
                     argv[0].c_str());
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // posix_spawnp finds the end of the vector by this null pointer; the other entries point into
  // the strings of `argv`.
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The error number is the return value, so `status` and not errno goes to strerror.
  int status = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) return fail("Could not start {}: {}", argv[0], std::strerror(status));
  // Until it is waited for, an exited child stays a zombie. The lambda copies `pid` because the
  // thread outlives this call.
  start_thread([pid] {
    int ignored = 0;
    while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<void> open_with_desktop(std::string_view target) {
  return spawn_detached({"xdg-open", std::string(target)});
}

}  // namespace velmara::platform

/*
 * Adjusts two things the process inherited, its descriptor limit and its standard output, through
 * independent calls.
 */
#include "platform/own_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmara::platform {

std::uint64_t raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    // `files` takes the raised values only when the system accepted them, so the result is the
    // limit in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return static_cast<std::uint64_t>(files.rlim_cur);
}

Result<void> release_stdout() {
  // Text still buffered must leave through the old descriptor; after dup2 it would vanish into the
  // null device.
  std::fflush(stdout);
  int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_device < 0) return fail("Could not open /dev/null: {}", std::strerror(errno));
  int moved;
  do {
    moved = ::dup2(null_device, STDOUT_FILENO);
  } while (moved < 0 && errno == EINTR);
  // close may change errno, so the reason dup2 gave is kept first.
  int saved_errno = errno;
  ::close(null_device);
  if (moved < 0) return fail("Could not let go of standard output: {}", std::strerror(saved_errno));
  return {};
}

}  // namespace velmara::platform

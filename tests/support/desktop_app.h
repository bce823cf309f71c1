// The desktop application as a child process, for tests and benchmarks that drive it from
// outside: VELMARA_WINDOW=none, a home folder of the caller's, its standard output on a pipe, and
// started with a desktop session's soft descriptor limit of 1,024 (the caller's own is back once
// it has started).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "support/page_session.h"

namespace velmara::test_support {

struct DesktopApp {
  pid_t pid = 0;
  int stdout_fd = -1;  // the pipe's read end; the caller closes it
};

// Starts `program` with HOME=`home`, VELMARA_WINDOW=none and `extra_env` ("NAME=value" each) as
// its whole environment. `pipe_bytes` > 0 sets the pipe's size.
Result<DesktopApp> spawn_desktop_app(const std::string& program, const std::filesystem::path& home,
                                     const std::vector<std::string>& extra_env, int pipe_bytes = 0);

// Reads `fd` up to the end of the "Velmara UI:" line (at most 4,096 bytes), then no further: the
// port and token it hands out.
Result<LaunchLine> read_launch(int fd);

struct LinkEndpoint {
  std::uint16_t port = 0;
  std::string token;
};

// The assistant link's port and token from the endpoint file the application writes under
// `home`, awaited for up to a minute.
std::optional<LinkEndpoint> await_link_endpoint(const std::filesystem::path& home);

}  // namespace velmara::test_support

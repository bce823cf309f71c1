// posix_spawn with the pipe as standard output and the descriptor limit lowered around the spawn.
#include "support/desktop_app.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace velmara::test_support {

Result<DesktopApp> spawn_desktop_app(const std::string& program, const std::filesystem::path& home,
                                     const std::vector<std::string>& extra_env, int pipe_bytes) {
  int out[2];
  // Both ends close on exec. Only the copy that adddup2 makes as descriptor 1 stays open in the
  // child, so the reader can meet end of file once the child is gone.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe2 failed");
  if (pipe_bytes > 0) ::fcntl(out[0], F_SETPIPE_SZ, pipe_bytes);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> env_text{"HOME=" + home.string(), "VELMARA_WINDOW=none"};
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  // These pointers lead into env_text's own strings, so they are taken after its last insert:
  // growth would move the strings and leave them dangling.
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program_text = program;
  char* argv[] = {program_text.data(), nullptr};
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  rlimit session = own;
  // A soft limit may not pass the hard one: a hard limit of 4,096 gives 1,024 here, one of 512
  // gives 512. The child inherits it at the spawn.
  session.rlim_cur = std::min<rlim_t>(1024, own.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &session);
  DesktopApp app;
  const int spawned = ::posix_spawn(&app.pid, program.c_str(), &actions, nullptr, argv, envp.data());
  ::setrlimit(RLIMIT_NOFILE, &own);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return fail("could not start {}", program);
  }
  app.stdout_fd = out[0];
  return app;
}

Result<LaunchLine> read_launch(int fd) {
  std::string line;
  // Single-byte reads leave whatever follows the newline in the pipe for the next reader. End of
  // file or a read error ends the line too.
  char c = 0;
  while (line.size() < 4096 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  const auto launch = read_launch_line(line);
  if (!launch) return fail("no start-up line: {}", line);
  return *launch;
}

std::optional<LinkEndpoint> await_link_endpoint(const std::filesystem::path& home) {
  const std::filesystem::path file = home / ".local/share/Velmara/mcp-endpoint.json";
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(file);
    // A missing or half-written file parses to a discarded value instead of throwing; that is no
    // object, so the loop tries again 10 ms later.
    const auto endpoint = nlohmann::json::parse(in, nullptr, false);
    if (endpoint.is_object() && endpoint.contains("port") && endpoint.contains("token"))
      return LinkEndpoint{endpoint["port"].get<std::uint16_t>(), endpoint["token"].get<std::string>()};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace velmara::test_support

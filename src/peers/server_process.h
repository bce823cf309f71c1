// Starting Soundminer's server program as a child: only a program this user could not have had
// changed by anyone else, on close-on-exec pipes for its standard input and output (standard
// error to the null device), keeping no descriptor but its three standard ones, in a process
// group of its own. The child is ended with its group and reaped by its owner, exactly once.
//
// ServerProcess: running -> ended (end(): input closed, a bounded wait, then SIGKILL; or the
// destructor: SIGKILL at once) -> reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace velmara::peers {

// A regular file this user may run, owned by this user or root, that neither group nor others may
// write.
bool trusted_program(const std::filesystem::path& path);
// Why a program is not trusted ("No such file or directory", "others may change it", ...); none
// when it is.
std::optional<std::string> untrusted_reason(const std::filesystem::path& path);

class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ~ServerProcess();  // kills and reaps a child still there

  pid_t pid() const { return pid_; }
  int input() const { return input_; }  // the child's standard input
  // The read end of the child's standard output, handed to its reader, which closes it.
  int take_output();

  // Closes the child's input, waits up to `grace` for it to leave, then kills its group; reaps it.
  void end(std::chrono::milliseconds grace);
  // Kills its group at once, descriptors and reaping left to end(): a write blocked on its full
  // input fails then.
  void kill_now();

 private:
  friend Result<ServerProcess> start_server_process(const std::filesystem::path& program);
  void kill_and_reap();
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// Fails with "Couldn't start Soundminer's link: {}" when the program is not trusted or does not
// start, "No stdin for Soundminer's link" / "No stdout for Soundminer's link" without pipes.
Result<ServerProcess> start_server_process(const std::filesystem::path& program);

}  // namespace velmara::peers

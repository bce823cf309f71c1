// Starting Soundminer's server program as a child: only a program that no other user could have
// changed or swapped, checked component by component (no link followed unchecked) and started
// through the very descriptor that was checked, on close-on-exec pipes for its standard input and
// output (standard error to the null device), keeping no descriptor but its three standard ones,
// in a process group of its own and with a parent-death signal, so it never outlives its owner.
// The child is ended with its group and reaped by its owner, exactly once.
//
// ServerProcess: running -> ended (end(): input closed, a bounded wait, then SIGKILL to its group;
// or the destructor: SIGKILL at once) -> reaped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmara::peers {

// A program file opened after every component of its path passed the checks: each folder on the
// way and each link met is this user's or root's, and no folder may be written by others (unless
// it is sticky, as /tmp, where nobody may rename another's entry); the file itself is a regular
// file of this user or root that neither group nor others may write and that this user may run.
class CheckedProgram {
 public:
  CheckedProgram() = default;
  CheckedProgram(CheckedProgram&& other) noexcept;
  CheckedProgram& operator=(CheckedProgram&& other) noexcept;
  ~CheckedProgram();

  int fd() const { return fd_; }
  // A "#!" script: its interpreter reads it through the descriptor, which stays open across exec.
  bool script() const { return script_; }

 private:
  friend Result<CheckedProgram> check_program(const std::filesystem::path& path);
  int fd_ = -1;
  bool script_ = false;
};

// The error's text is the reason alone: "No such file or directory", "another user owns the link
// /opt/s", "others may change the folder /srv/shared", "another user owns it", "others may change
// it", "not a regular file", ... A relative path is taken from the working folder.
Result<CheckedProgram> check_program(const std::filesystem::path& path);

// The first `folder/name` for which `fits` holds, the folders taken from PATH in order, each only
// when absolute (never the working folder, which an empty or relative entry would mean).
std::optional<std::filesystem::path> first_on_path(
    std::string_view name, const std::function<bool(const std::filesystem::path&)>& fits);

// Why a program is not trusted; none when it is.
std::optional<std::string> untrusted_reason(const std::filesystem::path& path);
bool trusted_program(const std::filesystem::path& path);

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
  // The write end of the child's standard input, handed to its writer, which closes it.
  int take_input();

  // Closes the child's input, waits up to `grace` for it to leave, then kills its group; reaps it.
  void end(std::chrono::milliseconds grace);
  // Kills its group at once, descriptors and reaping left to end(): a write blocked on its full
  // input fails then. Safe from any thread, also while end() runs.
  void kill_now();

 private:
  friend Result<ServerProcess> spawn_checked_program(const CheckedProgram&, const std::string&,
                                                     const std::vector<std::string>&);
  void kill_and_reap();
  pid_t pid_ = -1;
  std::atomic<bool> reaped_{false};
  int input_ = -1;
  int output_ = -1;
};

// Starts a checked program with `name` as its argv[0] and then `args`; the error's text is the
// system's ("Permission denied", "No stdin for Soundminer's link", ...).
Result<ServerProcess> spawn_checked_program(const CheckedProgram& program, const std::string& name,
                                            const std::vector<std::string>& args);

// Fails with "Couldn't start Soundminer's link: {}" when the program is not trusted or does not
// start, "No stdin for Soundminer's link" / "No stdout for Soundminer's link" without pipes.
Result<ServerProcess> start_server_process(const std::filesystem::path& program);

}  // namespace velmara::peers

// The decoder helpers: processes of this executable started in decoder mode, each on one end of
// a close-on-exec socket pair (its standard input; standard output the null device, standard error
// shared, no other descriptor), in a process group of its own, with a memory limit on its data
// (RLIMIT_DATA; under a sanitizer, whose shadow memory no data limit admits, the sanitizer's own
// allocation and RSS limits), no core file and a CPU-time limit that the stream it serves sets per
// file. A small pool keeps helpers that finished a file for the next one; a helper that is ended
// is killed with its group and reaped without waiting.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/result.h"

namespace velmara::codecs {

inline constexpr uint64_t kDecoderMemoryLimit = uint64_t{512} << 20;

class DecoderProcess {
 public:
  // Starts a helper (the text of the failure to start is the reason of DecoderLost).
  static Result<DecoderProcess> start();
  DecoderProcess(DecoderProcess&& other) noexcept;
  DecoderProcess& operator=(DecoderProcess&& other) noexcept;
  DecoderProcess(const DecoderProcess&) = delete;
  DecoderProcess& operator=(const DecoderProcess&) = delete;
  ~DecoderProcess();  // ends it

  int socket() const { return socket_; }
  pid_t pid() const { return pid_; }

  // Lets the helper use `seconds` more of CPU time from now; past them the system ends it.
  void allow_cpu_seconds(double seconds);
  // Why a helper whose socket closed has gone: waits for it to end (it is ending) and reads how.
  std::string reason_gone();
  // Kills the helper's group now.
  void end();
  // Whether the helper waits for an ask with nothing unread from it.
  bool idle() const;

 private:
  DecoderProcess(pid_t pid, int socket) : pid_(pid), socket_(socket) {}
  pid_t pid_ = -1;
  int socket_ = -1;
  double cpu_limit_ = 0;  // seconds, the soft limit last set
};

// A helper for the next file: one the pool kept, else a new one.
Result<DecoderProcess> acquire_decoder();
// Keeps an idle helper for the next file (the pool holds as many as the machine has cores, 4 to
// 32; one past them is ended).
void release_decoder(DecoderProcess process);

}  // namespace velmara::codecs

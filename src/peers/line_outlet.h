// Whole lines written to a descriptor (a pipe or a socket) by a thread of its own, from a queue
// bounded in bytes, so that whoever hands a line over never waits for the peer to read: a peer that
// stops reading makes the queue fill, and a line past the bound is refused for the caller to act
// on. Lines leave in the order given, each whole, so lines of several callers never mix.
//
// LineOutlet: writing -> finishing (no more lines; the queue still leaves) -> stopped (queue
// written, or a write failed; the descriptor closed when the outlet owns it).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace velmara::peers {

class LineOutlet {
 public:
  enum class Push { queued, full, stopped };
  enum class Owns { descriptor, nothing };

  // Starts the writer. `limit`: queued bytes past which a line is refused (one line is always
  // taken while nothing is queued).
  LineOutlet(int fd, std::size_t limit, Owns owns);
  ~LineOutlet();  // finishes; the writer ends by itself
  LineOutlet(const LineOutlet&) = delete;
  LineOutlet& operator=(const LineOutlet&) = delete;

  // Queues `line` and its "\n".
  Push push(std::string line);
  // No more lines: the writer writes what is queued, then stops.
  void finish();
  // True once the writer has stopped, waiting for it up to `wait`.
  bool await_stopped(std::chrono::milliseconds wait);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmara::peers

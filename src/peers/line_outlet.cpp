/*
 * Moves lines from callers to a descriptor through a mutex-guarded queue that a detached thread
 * drains. The queue, the flags and the descriptor live in a State shared by the outlet and that
 * thread, so the thread can still write what is queued after the outlet is destroyed. One
 * condition variable tells the thread of new work and the callers of its end.
 */
#include "peers/line_outlet.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>

#include "platform/signal_stack.h"

namespace velmara::peers {

struct LineOutlet::State {
  int fd;
  std::size_t limit;
  Owns owns;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  std::size_t queued = 0;
  bool finishing = false;
  bool stopped = false;
};

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

LineOutlet::LineOutlet(int fd, std::size_t limit, Owns owns) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->limit = limit;
  state_->owns = owns;
  platform::start_thread([state = state_] {
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->changed.wait(lock, [&] { return !state->lines.empty() || state->finishing; });
      if (state->lines.empty()) break;
      std::string line = std::move(state->lines.front());
      state->lines.pop_front();
      lock.unlock();
      bool written = write_all(state->fd, line);
      lock.lock();
      // Taken off only after the write, so a line in flight still counts against the limit.
      state->queued -= line.size();
      if (!written) break;
    }
    state->lines.clear();
    state->queued = 0;
    state->stopped = true;
    // Closed under the lock before waiters wake, so once await_stopped gives true the outlet no
    // longer uses the descriptor.
    if (state->owns == Owns::descriptor) ::close(state->fd);
    state->changed.notify_all();
  }).detach();
}

LineOutlet::~LineOutlet() {
  finish();
}

LineOutlet::Push LineOutlet::push(std::string line) {
  line += '\n';
  std::lock_guard lock(state_->mutex);
  if (state_->stopped || state_->finishing) return Push::stopped;
  // With a limit of 10 and 6 bytes queued, a line of 4 plus its line feed makes 11 and is refused.
  if (state_->queued > 0 && state_->queued + line.size() > state_->limit) return Push::full;
  state_->queued += line.size();
  state_->lines.push_back(std::move(line));
  state_->changed.notify_all();
  return Push::queued;
}

void LineOutlet::finish() {
  std::lock_guard lock(state_->mutex);
  state_->finishing = true;
  state_->changed.notify_all();
}

bool LineOutlet::await_stopped(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, wait, [&] { return state_->stopped; });
}

}  // namespace velmara::peers

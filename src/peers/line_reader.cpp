/*
 * Cuts a byte stream into lines: next() searches the pending bytes and calls fill() for more until
 * a line, the bound or the stream's end decides the result. State persists between calls, so an
 * overlong line reported by one call is skipped by the next. Bytes left before an end or a read
 * error are given out as a line first.
 */
#include "peers/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace velmara::peers {

bool LineReader::fill() {
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failed_ = true;
      return false;
    }
    if (got == 0) {
      ended_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
}

LineReader::Status LineReader::next(std::string& line) {
  for (;;) {
    if (skipping_) {
      std::size_t end = pending_.find('\n');
      pending_.erase(0, end == std::string::npos ? std::string::npos : end + 1);
      scanned_ = 0;
      if (end != std::string::npos) {
        skipping_ = false;
        continue;
      }
      if (ended_ || failed_ || !fill()) return failed_ ? Status::failed : Status::ended;
      continue;
    }
    // Starts where the last search stopped, so a long line arriving in pieces isn't searched again
    // from its start.
    std::size_t end = pending_.find('\n', scanned_);
    if (end != std::string::npos) {
      if (end > limit_) {
        skipping_ = true;
        return Status::too_long;
      }
      line.assign(pending_, 0, end);
      pending_.erase(0, end + 1);
      scanned_ = 0;
      if (strip_carriage_return_ && !line.empty() && line.back() == '\r') line.pop_back();
      return Status::line;
    }
    scanned_ = pending_.size();
    if (pending_.size() > limit_) {
      skipping_ = true;
      return Status::too_long;
    }
    if (ended_ || failed_) {
      if (pending_.empty()) return failed_ ? Status::failed : Status::ended;
      line = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      if (strip_carriage_return_ && !line.empty() && line.back() == '\r') line.pop_back();
      return Status::line;
    }
    // The result can be ignored: the flags fill() sets are checked on the next turn.
    fill();
  }
}

}  // namespace velmara::peers

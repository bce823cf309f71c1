#include "peers/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace velmara::peers {

LineReader::Status LineReader::next(std::string& line) {
  for (;;) {
    std::size_t end = pending_.find('\n', scanned_);
    if (end != std::string::npos) {
      if (end > limit_) return Status::too_long;
      line.assign(pending_, 0, end);
      pending_.erase(0, end + 1);
      scanned_ = 0;
      if (strip_carriage_return_ && !line.empty() && line.back() == '\r') line.pop_back();
      return Status::line;
    }
    scanned_ = pending_.size();
    if (pending_.size() > limit_) return Status::too_long;
    if (ended_) {
      if (pending_.empty()) return Status::ended;
      line = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      if (strip_carriage_return_ && !line.empty() && line.back() == '\r') line.pop_back();
      return Status::line;
    }
    char buffer[8192];
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Status::failed;
    if (got == 0)
      ended_ = true;
    else
      pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace velmara::peers

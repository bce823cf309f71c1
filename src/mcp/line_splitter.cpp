// The bound counts the bytes before "\n", a trailing "\r" included.
#include "mcp/line_splitter.h"

namespace velmara::mcp {

namespace {

// Removes a single "\r", so "a\r\r\n" gives "a\r". The clear is needed because a moved-from string
// may still hold text.
StreamLine complete(std::string& pending) {
  if (!pending.empty() && pending.back() == '\r') pending.pop_back();
  StreamLine line{std::move(pending), false};
  pending.clear();
  return line;
}

}  // namespace

// Bytes may be cut anywhere. With a limit of 4, "abcde" is reported at once; a following "f\nhi"
// skips to the line end and keeps "hi" pending.
bool LineSplitter::feed(std::string_view bytes, const std::function<bool(StreamLine)>& take) {
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    std::string_view part = bytes.substr(0, end);
    if (skipping_) {
      if (end == std::string_view::npos) return true;
      skipping_ = false;
    } else if (pending_.size() + part.size() > limit_) {
      pending_.clear();
      if (!take(StreamLine{{}, true})) return false;
      if (end == std::string_view::npos) {
        skipping_ = true;
        return true;
      }
    } else {
      pending_.append(part);
      if (end == std::string_view::npos) return true;
      if (!take(complete(pending_))) return false;
    }
    // Each branch without a line end has returned, so end is a real position here.
    bytes.remove_prefix(end + 1);
  }
  return true;
}

std::optional<StreamLine> LineSplitter::finish() {
  // A line being skipped was already reported as too long.
  if (skipping_ || pending_.empty()) return std::nullopt;
  return complete(pending_);
}

}  // namespace velmara::mcp

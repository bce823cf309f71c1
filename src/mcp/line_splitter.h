// Lines of a byte stream with a bound: a line ends at "\n", a "\r" just before it is removed,
// and a line longer than the bound is reported once, as soon as it passes the bound, and then
// skipped to its end without keeping its bytes. Used by the link server, the bridge's standard
// input and the bridge's link reader.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmara::mcp {

struct StreamLine {
  std::string text;       // without its line end; empty when too_long
  bool too_long = false;  // the line passed the bound; its end has not necessarily arrived
};

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit) : limit_(limit) {}
  void set_limit(std::size_t limit) { limit_ = limit; }

  // Hands every line completed (or found too long) by `bytes` to `take`, in order; stops early,
  // returning false, when `take` returns false.
  bool feed(std::string_view bytes, const std::function<bool(StreamLine)>& take);
  // At the end of the stream: the last line when it had no line end.
  std::optional<StreamLine> finish();

 private:
  std::size_t limit_;
  std::string pending_;
  bool skipping_ = false;
};

}  // namespace velmara::mcp

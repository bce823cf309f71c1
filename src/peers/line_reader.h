// Lines of a descriptor (a pipe or a socket) with a bound: a line ends at "\n" (optionally less a
// "\r" before it); a line that passes the bound is reported as too long as soon as it does, and is
// never held: a reader that goes on gets the lines after it, its bytes skipped to its end. The last
// line of a stream that ends without "\n" is a line too.
#pragma once

#include <cstddef>
#include <string>

namespace velmara::peers {

class LineReader {
 public:
  enum class Status { line, ended, failed, too_long };

  // `already_read`: bytes of the stream taken from it before, read first.
  LineReader(int fd, std::size_t limit, bool strip_carriage_return, std::string already_read = {})
      : fd_(fd),
        limit_(limit),
        strip_carriage_return_(strip_carriage_return),
        pending_(std::move(already_read)) {}

  // Bytes already read stay; only lines still to come are held to the new bound.
  void set_limit(std::size_t limit) { limit_ = limit; }

  // The next line, without its line end, into `line`; `ended` and `failed` are final.
  Status next(std::string& line);

 private:
  bool fill();  // false at the end of the stream or a read error (failed_ set)

  int fd_;
  std::size_t limit_;
  bool strip_carriage_return_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no "\n"
  bool ended_ = false;
  bool failed_ = false;
  bool skipping_ = false;  // within a line found too long
};

}  // namespace velmara::peers

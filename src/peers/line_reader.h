// Lines of a descriptor (a pipe or a socket) with a bound: a line ends at "\n" (optionally less a
// "\r" before it); a line that passes the bound stops the reader, so no peer can make it hold more.
// The last line of a stream that ends without "\n" is a line too.
#pragma once

#include <cstddef>
#include <string>

namespace velmara::peers {

class LineReader {
 public:
  enum class Status { line, ended, failed, too_long };

  LineReader(int fd, std::size_t limit, bool strip_carriage_return)
      : fd_(fd), limit_(limit), strip_carriage_return_(strip_carriage_return) {}

  // Bytes already read stay; only lines still to come are held to the new bound.
  void set_limit(std::size_t limit) { limit_ = limit; }

  // The next line, without its line end, into `line`; any other status is final.
  Status next(std::string& line);

 private:
  int fd_;
  std::size_t limit_;
  bool strip_carriage_return_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no "\n"
  bool ended_ = false;
};

}  // namespace velmara::peers

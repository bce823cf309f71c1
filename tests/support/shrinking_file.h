// A file that shrinks while it is read, at a byte the test chooses: the test binary's own pread
// and pread64 stand in front of the C library's, and while a ShrinkWhileRead is alive the first
// read of that file (by device and inode, through any descriptor) that starts at or past
// `from_offset` truncates the file to `to_size` just before it runs, as another program
// rewriting the file would. Every other read passes straight through. One plan at a time. The
// plan is shared with the decoder helpers the test starts (the same executable, whose reads the
// same stand-ins see): it sits in a shared-memory object named after the test's process.
#pragma once

#include <cstdint>
#include <filesystem>

namespace velmara::test_support {

// The cuts the read tests make: the first read cuts the file to nothing or into its header (30
// bytes left), or the first read from half way on cuts it to a quarter.
enum class Cut { to_nothing, into_the_header, midway };

class ShrinkWhileRead {
 public:
  ShrinkWhileRead(const std::filesystem::path& path, std::uint64_t from_offset, std::uint64_t to_size);
  ShrinkWhileRead(const std::filesystem::path& path, Cut cut);
  ShrinkWhileRead(const ShrinkWhileRead&) = delete;
  ShrinkWhileRead& operator=(const ShrinkWhileRead&) = delete;
  ~ShrinkWhileRead();

  // Whether the file was cut by a read.
  bool happened() const;
};

}  // namespace velmara::test_support

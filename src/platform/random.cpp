// getrandom(2) in a loop: a call may return fewer bytes than asked or be interrupted.
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velmara::platform {

Result<void> fill_random(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  // An empty buffer never enters the loop and succeeds. Each pass asks only for what is left after
  // `done`.
  while (done < buffer.size()) {
    ssize_t got = getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (got < 0) {
      // Interrupted before any byte arrived: `done` is unchanged, so the same request is repeated.
      if (errno == EINTR) continue;
      return fail("Could not read the system random source: {}", std::strerror(errno));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (auto filled = fill_random(raw); !filled) return tl::unexpected(filled.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes * 2);
  for (std::uint8_t byte : raw) {
    // The high four bits come first, so the byte 0x3f is written as "3f".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Collects every differing bit: XOR gives 0 for equal bytes, and OR never clears a bit once set.
  // 0x61 against 0x63 leaves 0x02, whatever follows.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return difference == 0;
}

}  // namespace velmara::platform

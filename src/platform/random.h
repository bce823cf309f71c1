// The system random source (getrandom(2)): tokens for the loopback server and the assistant link,
// and their comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmara::platform {

// Fills the whole buffer from the kernel's random source, or fails with the system's reason.
Result<void> fill_random(std::span<std::uint8_t> buffer);

// `bytes` random bytes as lower-case hex (2 × bytes characters).
Result<std::string> random_hex(std::size_t bytes);

// Whether two tokens are equal, comparing every byte without an early exit (the length is not
// secret).
bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace velmara::platform

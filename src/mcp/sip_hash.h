// SipHash-1-3 (one compression round, three finalization rounds) with both keys zero, over a
// text's bytes followed by one 0xFF byte: the 64-bit key of a text in the comparison's sets.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmara::mcp {

std::uint64_t text_hash(std::string_view text);

}  // namespace velmara::mcp

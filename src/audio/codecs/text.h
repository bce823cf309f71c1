// Text from outside bytes, the one way the codecs do it: the text module's rules (lossy UTF-8
// decoding, Unicode white space trimming) and the "clean text" of fixed fields. Pure functions;
// never fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/trim.h"
#include "text/utf8.h"

namespace velmara::codecs {

using text::is_valid_utf8;
using text::trim_unicode_space;
using text::utf8_lossy;

// Bytes of a fixed field or raw area as text: lossy UTF-8, trailing NULs removed, trimmed.
std::string clean_text(std::span<const uint8_t> bytes);

inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace velmara::codecs

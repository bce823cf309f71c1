// Text from outside bytes, the one way the codecs do it: lossy UTF-8 decoding, the "clean text"
// of fixed fields, trimming and full Unicode lower-casing. Pure functions; never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmara::codex {

bool is_valid_utf8(std::string_view bytes);

// Invalid UTF-8 sequences replaced by U+FFFD; nothing else changed.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const uint8_t> bytes);

// Bytes of a fixed field or raw area as text: lossy UTF-8, trailing NULs removed, trimmed.
std::string clean_text(std::span<const uint8_t> bytes);

// Trims ASCII and Unicode white space at both ends.
std::string_view trim_space(std::string_view text);

// Full Unicode lower-casing; none when the text is not valid UTF-8.
std::optional<std::string> lower_utf8(std::string_view text);

inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace velmara::codex

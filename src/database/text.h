// Text rules shared by the database module: UTF-8 validity, lossy repair, NFC, ASCII case.
#pragma once

#include <string>
#include <string_view>

namespace velmara::database {

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view text);
// Unicode Normalization Form C of valid UTF-8 text (the text unchanged when it is not valid).
std::string nfc(std::string_view text);

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower_copy(std::string_view text);

}  // namespace velmara::database

namespace velmara::database {
// Full Unicode lower-casing of valid UTF-8 (invalid bytes are kept as they are).
std::string lower_text(std::string_view text);
}  // namespace velmara::database

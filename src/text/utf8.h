// UTF-8 as the whole program reads it: validity, the one lossy decoding, NFC and code point
// stepping. The only place that includes utf8proc. Pure functions that never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmara::text {

bool is_ascii(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Valid sequences kept as they are; each maximal subpart of an ill-formed sequence (the longest
// prefix that could still start a valid one, or else one byte) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Unicode Normalization Form C of valid UTF-8; any other text comes back unchanged.
std::string nfc(std::string_view text);

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes
};
// The code point that starts or ends the text; none when the text is empty or the bytes there
// are not a valid sequence.
std::optional<CodePoint> first_code_point(std::string_view text);
std::optional<CodePoint> last_code_point(std::string_view text);

// Appends the UTF-8 form of a valid code point.
void append_code_point(std::string& out, char32_t value);

// Unicode White_Space.
bool is_white_space(char32_t value);
// General category Nd (0-9 and every other script's decimal digits).
bool is_decimal_digit(char32_t value);
// General categories Lu, Ll, Lt, Lm and Lo.
bool is_letter(char32_t value);

}  // namespace velmara::text

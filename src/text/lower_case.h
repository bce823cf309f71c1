// The lower-casing rules, each named for what it maps. None fails: bytes that are not UTF-8
// are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace velmara::text {

// ASCII: A-Z to a-z; every other byte unchanged.
constexpr char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lower_ascii(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Simple Unicode: each code point to its one-code-point lower-case mapping (Ä to ä, Σ to σ).
std::string lower_simple_unicode(std::string_view text);

// Full Unicode: the simple mapping, and İ (U+0130) to i with a combining dot above, and a capital
// sigma that ends a word (a letter before it, none after it) to the final form ς.
std::string lower_full_unicode(std::string_view text);

}  // namespace velmara::text

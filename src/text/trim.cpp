// Trims as views: nothing is copied, and a trim never reaches into a multi-byte sequence.
#include "text/trim.h"

#include "text/utf8.h"

namespace velmara::text {
namespace {

// Trims by narrowing views in two ways: the ASCII sets are stripped byte by byte, as their bytes
// never occur inside a multi-byte UTF-8 sequence, while Unicode space is stripped one code point
// at a time through the readers of utf8.h.
std::string_view trim_bytes(std::string_view text, std::string_view spaces) {
  const auto first = text.find_first_not_of(spaces);
  // With nothing but spaces, both searches would give npos, so the empty view is returned first.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

}  // namespace

std::string_view trim_ascii_space(std::string_view text) {
  return trim_bytes(text, " \t\n\r\f\v");
}

// The loop also ends on an empty text or broken final bytes, where last_code_point() gives none.
std::string_view trim_unicode_space_end(std::string_view text) {
  while (auto last = last_code_point(text)) {
    if (!is_white_space(last->value)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (auto first = first_code_point(text)) {
    if (!is_white_space(first->value)) break;
    text.remove_prefix(first->length);
  }
  return trim_unicode_space_end(text);
}

std::string_view trim_spaces_and_tabs(std::string_view text) {
  return trim_bytes(text, " \t");
}

}  // namespace velmara::text

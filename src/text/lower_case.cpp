// Lower-casing walks the text code point by code point; an ASCII text takes the byte rule,
// which is what both Unicode rules give it.
#include "text/lower_case.h"

#include <utf8proc.h>

#include <algorithm>

#include "text/utf8.h"

namespace velmara::text {
namespace {

char32_t simple_lower(char32_t value) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(value)));
}

// Calls `each(code point or none, the bytes it spans, the rest after it)` along the text.
template <typename Each>
void walk(std::string_view text, Each each) {
  while (!text.empty()) {
    const auto point = first_code_point(text);
    const std::size_t length = point ? point->length : 1;
    each(point, text.substr(0, length), text.substr(length));
    text.remove_prefix(length);
  }
}

}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

std::string lower_simple_unicode(std::string_view text) {
  if (is_ascii(text)) return lower_ascii(text);
  std::string out;
  out.reserve(text.size());
  walk(text, [&](std::optional<CodePoint> point, std::string_view bytes, std::string_view) {
    if (point) {
      append_code_point(out, simple_lower(point->value));
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::string lower_full_unicode(std::string_view text) {
  if (is_ascii(text)) return lower_ascii(text);
  std::string out;
  out.reserve(text.size());
  bool after_letter = false;
  walk(text, [&](std::optional<CodePoint> point, std::string_view bytes, std::string_view rest) {
    if (!point) {
      out.append(bytes);
      after_letter = false;
      return;
    }
    if (point->value == 0x0130) {
      append_code_point(out, 0x69);
      append_code_point(out, 0x307);
    } else if (point->value == 0x03A3) {
      const auto next = first_code_point(rest);
      const bool next_is_letter = next && is_letter(next->value);
      append_code_point(out, after_letter && !next_is_letter ? 0x03C2 : 0x03C3);
    } else {
      append_code_point(out, simple_lower(point->value));
    }
    after_letter = is_letter(point->value);
  });
  return out;
}

}  // namespace velmara::text

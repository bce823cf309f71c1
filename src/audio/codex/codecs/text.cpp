// Lossy UTF-8 decoding follows the WHATWG rule: each maximal invalid prefix becomes one U+FFFD.
#include "audio/codex/codecs/text.h"

#include <utf8proc.h>

namespace velmara::codex {
namespace {

// Checks, repairs, trims and lower-cases text whose bytes come from outside. sequence_length
// judges one sequence at a time; is_valid_utf8 stops at its first negative answer, while
// utf8_lossy uses the same answer to skip the bad bytes and go on. clean_text builds on utf8_lossy
// and trim_space, and lower_utf8 checks validity before it decodes. The functions share no state.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at the start of `rest`, or the length of the invalid prefix
// (at least 1) negated.
long sequence_length(std::string_view rest) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(rest[i]); };
  // rest must not be empty; the callers loop only while bytes remain.
  uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  size_t need = 0;
  // The second byte's range is narrowed for four lead bytes: E0 and F0 to refuse overlong forms,
  // ED to refuse surrogates, F4 to stay at or below U+10FFFF.
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or anything above F4 cannot start a sequence, so it is
    // rejected alone.
    return -1;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= rest.size()) return -static_cast<long>(i);
    uint8_t next = byte(i);
    uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    // The bytes before i were fine and form the bad prefix. E2 82 41 gives -2: the first two bytes
    // are replaced together and 41 is read again as "A".
    if (next < lo || next > hi) return -static_cast<long>(i);
  }
  return static_cast<long>(need + 1);
}

bool is_space(uint32_t point) {
  return point == ' ' || (point >= 0x09 && point <= 0x0D) || point == 0x85 || point == 0xA0 ||
         point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 || point == 0x2029 ||
         point == 0x202F || point == 0x205F || point == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    long length = sequence_length(bytes);
    if (length < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(length));
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    // The length is never 0, so each round removes at least one byte and the loop ends.
    long length = sequence_length(bytes);
    if (length > 0) {
      text.append(bytes.substr(0, static_cast<size_t>(length)));
      bytes.remove_prefix(static_cast<size_t>(length));
    } else {
      text.append(kReplacement);
      bytes.remove_prefix(static_cast<size_t>(-length));
    }
  }
  return text;
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  return utf8_lossy(as_text(bytes));
}

std::string clean_text(std::span<const uint8_t> bytes) {
  // NULs go before trimming because is_space does not count them: "abc", a space and two NULs
  // become "abc".
  std::string text = utf8_lossy(bytes);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return std::string(trim_space(text));
}

std::string_view trim_space(std::string_view text) {
  auto leading = [](std::string_view rest, size_t& width) -> bool {
    utf8proc_int32_t point = 0;
    auto step = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(rest.data()),
                                 static_cast<utf8proc_ssize_t>(rest.size()), &point);
    // Bytes that do not decode are not white space, so trimming stops at them.
    if (step <= 0) return false;
    width = static_cast<size_t>(step);
    return is_space(static_cast<uint32_t>(point));
  };
  size_t width = 0;
  while (!text.empty() && leading(text, width)) text.remove_prefix(width);
  while (!text.empty()) {
    size_t start = text.size() - 1;
    // Steps back over at most three continuation bytes to find where the last character starts, as
    // UTF-8 uses up to four bytes.
    while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4)
      --start;
    // The decoded character must reach the exact end. With a space followed by a stray 80, the
    // space decodes with width 1 but ends one byte early, so nothing is cut.
    if (!leading(text.substr(start), width) || start + width != text.size()) break;
    text.remove_suffix(width);
  }
  return text;
}

std::optional<std::string> lower_utf8(std::string_view text) {
  // Having passed this check, the loop below can rely on step being positive and on four bytes
  // being enough for out.
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string lowered;
  lowered.reserve(text.size());
  while (!text.empty()) {
    utf8proc_int32_t point = 0;
    auto step = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                 static_cast<utf8proc_ssize_t>(text.size()), &point);
    utf8proc_uint8_t out[4];
    auto written = utf8proc_encode_char(utf8proc_tolower(point), out);
    lowered.append(reinterpret_cast<const char*>(out), static_cast<size_t>(written));
    text.remove_prefix(static_cast<size_t>(step));
  }
  return lowered;
}

}  // namespace velmara::codex

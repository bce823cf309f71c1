// Validity and lossy decoding share one sequence reader that follows the well-formed byte table
// of the Unicode standard, so "valid" means the same everywhere and a broken sequence is cut at
// its maximal subpart. ASCII runs are skipped eight bytes at a time: most paths are ASCII.
#include "text/utf8.h"

#include <utf8proc.h>

#include <cstdlib>
#include <cstring>

namespace velmara::text {
namespace {

// Checks, repairs, normalizes and steps through UTF-8, and classifies code points. ascii_prefix()
// jumps over plain runs, and sequence_length() judges what follows: a positive result is a whole
// sequence, a negative one the number of broken bytes to skip. The validity test, the lossy
// decoding and the code point readers all rest on that sign. decode() relies on it too, as it
// checks nothing itself.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes of ASCII at the start of the text.
std::size_t ascii_prefix(std::string_view text) {
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    // The mask picks the top bit of each of the eight bytes, so byte order doesn't matter. The
    // byte loop below then finds the exact place within this word and handles a tail shorter than
    // eight.
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
  return at;
}

// Length of the valid sequence at the start of `rest` (not empty), or the length of its maximal
// ill-formed subpart (at least 1) negated.
long sequence_length(std::string_view rest) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // Bounds for the second byte only; later bytes may use the full 0x80 to 0xBF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // Below 0xA0 the sequence would be an overlong form of a two-byte one.
    if (lead == 0xE0) low = 0xA0;
    // Above 0x9F lie the surrogates, U+D800 to U+DFFF.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    // The same overlong rule for four bytes, and next the upper limit of U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes, 0xC0, 0xC1 and anything from 0xF5 up can't start a sequence.
    return -1;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // The text ends too early; the i bytes that did fit count as one broken piece.
    if (i >= rest.size()) return -static_cast<long>(i);
    const unsigned char next = byte(i);
    // The byte that doesn't fit is left out of the count, since it may start a sequence: E2 82 41
    // gives -2, and the 41 is then read as "A".
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return -static_cast<long>(i);
  }
  return static_cast<long>(need + 1);
}

char32_t decode(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  // The shift leaves the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four bytes. E2
  // 82 AC starts as 2, becomes 0x82, then 0x20AC.
  char32_t value = lead & (0x7F >> sequence.size());
  for (std::size_t i = 1; i < sequence.size(); ++i)
    value = (value << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  return value;
}

}  // namespace

bool is_ascii(std::string_view text) {
  return ascii_prefix(text) == text.size();
}

bool is_valid_utf8(std::string_view text) {
  for (;;) {
    text.remove_prefix(ascii_prefix(text));
    if (text.empty()) return true;
    const long length = sequence_length(text);
    if (length < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(length));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::size_t plain = ascii_prefix(bytes);
  if (plain == bytes.size()) return std::string(bytes);
  std::string text;
  // Some room to spare, because one broken byte grows into the three bytes of the replacement.
  text.reserve(bytes.size() + 8);
  for (;;) {
    text.append(bytes.substr(0, plain));
    bytes.remove_prefix(plain);
    if (bytes.empty()) return text;
    const long length = sequence_length(bytes);
    if (length > 0) {
      text.append(bytes.substr(0, static_cast<std::size_t>(length)));
      bytes.remove_prefix(static_cast<std::size_t>(length));
    } else {
      text.append(kReplacement);
      bytes.remove_prefix(static_cast<std::size_t>(-length));
    }
    plain = ascii_prefix(bytes);
  }
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string nfc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  utf8proc_uint8_t* mapped = nullptr;
  const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc reports failure, such as invalid UTF-8, as a negative length.
  if (length < 0) return std::string(text);
  std::string out(reinterpret_cast<char*>(mapped), static_cast<std::size_t>(length));
  // utf8proc_map allocates the result with malloc, so it is released with free once copied.
  std::free(mapped);
  return out;
}

std::optional<CodePoint> first_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const long length = sequence_length(text);
  if (length < 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(length);
  return CodePoint{decode(text.substr(0, size)), size};
}

std::optional<CodePoint> last_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t start = text.size() - 1;
  // Steps back over at most three continuation bytes, as a sequence has four bytes at most.
  while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  auto found = first_code_point(text.substr(start));
  // The sequence must reach exactly to the end: in C3 A9 80 the search stops at C3, whose sequence
  // covers two of the three bytes, so the result is none.
  if (!found || start + found->length != text.size()) return std::nullopt;
  return found;
}

void append_code_point(std::string& out, char32_t value) {
  utf8proc_uint8_t encoded[4];
  const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(value), encoded);
  out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

bool is_white_space(char32_t value) {
  switch (value) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return value >= 0x2000 && value <= 0x200A;
  }
}

bool is_decimal_digit(char32_t value) {
  return (value >= '0' && value <= '9') ||
         (value >= 0x80 && utf8proc_category(static_cast<utf8proc_int32_t>(value)) == UTF8PROC_CATEGORY_ND);
}

bool is_letter(char32_t value) {
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(value));
  // Works as a range because utf8proc numbers the five letter categories consecutively.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
}

}  // namespace velmara::text

// UTF-8 checks and normalisation through utf8proc, with an ASCII fast path for the common case.
#include "database/text.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace velmara::database {
namespace {

// Checks, repairs, composes and lower-cases UTF-8 text. The checks and conversions first ask
// whether every byte is below 0x80 and, if so, skip the slower Unicode work; empty text takes that
// short way too. Otherwise validation, repair and lower-casing decode one code point at a time and
// differ in how they treat a byte that doesn't decode, while composition hands utf8proc the whole
// text.
bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // Tests the top bit of eight bytes at once, so byte order doesn't matter; an 11-byte text
    // takes one such step and leaves three bytes to the loop below.
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  if (is_ascii(text)) return true;
  auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t size = static_cast<utf8proc_ssize_t>(text.size());
  for (utf8proc_ssize_t at = 0; at < size;) {
    utf8proc_int32_t code;
    auto used = utf8proc_iterate(bytes + at, size - at, &code);
    // A negative result marks a malformed or truncated sequence; stopping at zero as well means
    // the loop can't stall.
    if (used <= 0) return false;
    at += used;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t size = static_cast<utf8proc_ssize_t>(text.size());
  for (utf8proc_ssize_t at = 0; at < size;) {
    utf8proc_int32_t code;
    auto used = utf8proc_iterate(bytes + at, size - at, &code);
    if (used <= 0) {
      // One replacement per rejected byte, not per sequence: a text ending in the cut-off pair E2
      // 82 gains two, so the output can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text.data() + at, static_cast<std::size_t>(used));
      at += used;
    }
  }
  return out;
}

std::string nfc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  utf8proc_uint8_t* mapped = nullptr;
  auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                             static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                             static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return std::string(text);
  std::string out(reinterpret_cast<char*>(mapped), static_cast<std::size_t>(length));
  // utf8proc allocates the result with malloc, so the caller frees it, after the copy.
  std::free(mapped);
  return out;
}

std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace velmara::database

namespace velmara::database {

std::string lower_text(std::string_view text) {
  if (is_ascii(text)) return ascii_lower_copy(text);
  std::string out;
  out.reserve(text.size());
  auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t size = static_cast<utf8proc_ssize_t>(text.size());
  for (utf8proc_ssize_t at = 0; at < size;) {
    utf8proc_int32_t code;
    auto used = utf8proc_iterate(bytes + at, size - at, &code);
    if (used <= 0) {
      out += text[static_cast<std::size_t>(at)];
      ++at;
      continue;
    }
    utf8proc_uint8_t encoded[4];
    // Maps one code point to one, but the byte length may change: the Kelvin sign U+212A takes
    // three bytes and becomes a one-byte k. Hence the input advances by used, not written.
    auto written = utf8proc_encode_char(utf8proc_tolower(code), encoded);
    out.append(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(written));
    at += used;
  }
  return out;
}

}  // namespace velmara::database

/*
 * Drops NUL padding before trimming, so "abc  \0\0" loses its spaces too and gives "abc".
 */
#include "audio/codecs/text.h"

namespace velmara::codecs {

std::string clean_text(std::span<const uint8_t> bytes) {
  std::string text = utf8_lossy(bytes);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return std::string(trim_unicode_space(text));
}

}  // namespace velmara::codecs

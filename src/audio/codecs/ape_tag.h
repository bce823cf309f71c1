// The items of an APEv2 tag read in one pass, as libwavpack reads them. libwavpack hands items
// out by index or by name, each call walking the tag from its start, so reading every item
// through it costs the square of their count; this walk gives them all at once, with the value
// each one's name finds (the first item of the same name, in any case, and the same kind).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/codecs/file_image.h"
#include "core/result.h"

namespace velmara::codecs {

inline constexpr uint64_t kApeTagMaxLength = uint64_t{16} << 20;  // libwavpack's own limit

struct ApeItem {
  std::string name;  // cut to 255 bytes, as libwavpack hands it out
  bool binary = false;
  std::span<const uint8_t> value;  // of the first item this name finds; empty when none
};

// The item bytes of the tag at the end of a file (before an ID3v1 tag), with the count its footer
// states; none where libwavpack would find no tag there.
struct ApeTagBytes {
  std::vector<uint8_t> items;
  uint32_t count = 0;
};
Result<std::optional<ApeTagBytes>> read_ape_tag(const ByteSource& bytes);

// The text and binary items with a name and a value, in the tag's order; the walk stops at the
// first item that does not fit, or after the stated count. Values point into `items`.
std::vector<ApeItem> ape_items(std::span<const uint8_t> items, uint32_t count);

}  // namespace velmara::codecs

/*
 * Finds an APEv2 tag by its footer at the end of a byte source, then splits its item bytes into
 * named values. read_ape_tag copies the item bytes out with the footer's count, and ape_items
 * takes both. The values it returns are views into that buffer, so the buffer must outlive them.
 */
#include "audio/codecs/ape_tag.h"

#include <cstring>
#include <unordered_map>

namespace velmara::codecs {
namespace {

constexpr size_t kFooterSize = 32;
constexpr size_t kId3v1Size = 128;
constexpr uint32_t kContainsHeader = 0x80000000;
constexpr uint32_t kThisIsHeader = 0x20000000;
constexpr size_t kNameLimit = 255;

uint32_t le32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace

Result<std::optional<ApeTagBytes>> read_ape_tag(const ByteSource& bytes) {
  const uint64_t size = bytes.size();
  uint64_t end = size;
  if (size >= kId3v1Size) {
    uint8_t id3[3];
    // A failed read is returned as an error, while a missing or malformed tag gives an empty
    // optional.
    if (auto read = bytes.read_exact(size - kId3v1Size, id3, 3); !read) return tl::unexpected(read.error());
    if (std::memcmp(id3, "TAG", 3) == 0) end -= kId3v1Size;
  }
  if (end < kFooterSize) return std::nullopt;
  uint8_t footer[kFooterSize];
  if (auto read = bytes.read_exact(end - kFooterSize, footer, kFooterSize); !read)
    return tl::unexpected(read.error());
  const uint32_t version = le32(footer + 8);
  const uint32_t length = le32(footer + 12);
  const uint32_t count = le32(footer + 16);
  const uint32_t flags = le32(footer + 20);
  // The stated length covers the items and footer but not the header. Checking it against `end`
  // keeps the offsets below from wrapping under zero, and the maximum bounds the allocation.
  if (std::memcmp(footer, "APETAGEX", 8) != 0 || version != 2000 || count == 0 || length <= kFooterSize ||
      length > kApeTagMaxLength || (flags & kThisIsHeader) != 0 || length > end)
    return std::nullopt;
  ApeTagBytes tag{std::vector<uint8_t>(length - kFooterSize), count};
  // With `end` 872 and length 232, the footer is at 840, the 200 item bytes start at 640 and a
  // header would start at 608.
  if (auto read = bytes.read_exact(end - length, tag.items.data(), tag.items.size()); !read)
    return tl::unexpected(read.error());
  if ((flags & kContainsHeader) != 0) {
    // The header before the items must agree with the footer, else libwavpack takes no tag.
    if (end - length < kFooterSize) return std::nullopt;
    uint8_t header[kFooterSize];
    if (auto read = bytes.read_exact(end - length - kFooterSize, header, kFooterSize); !read)
      return tl::unexpected(read.error());
    if (le32(header + 8) != 2000 || le32(header + 12) != length || le32(header + 16) != count)
      return std::nullopt;
  }
  return tag;
}

std::vector<ApeItem> ape_items(std::span<const uint8_t> items, uint32_t count) {
  std::vector<ApeItem> found;
  // The first value of each name (lower case) and kind.
  std::unordered_map<std::string, std::span<const uint8_t>> first[2];
  const uint8_t* p = items.data();
  const uint8_t* const q = items.data() + items.size();
  for (uint32_t i = 0; i < count; ++i) {
    if (q - p < 8) break;
    const uint32_t value_size = le32(p);
    const uint32_t flags = le32(p + 4);
    p += 8;
    size_t name_size = 0;
    while (p + name_size < q && p[name_size] != 0) ++name_size;
    // The sum is taken in 64 bits so that a huge value size cannot wrap; a name without a
    // terminating zero also ends the walk.
    if (value_size > items.size() || p + name_size == q ||
        static_cast<uint64_t>(q - p) < name_size + 1 + uint64_t{value_size})
      break;
    const unsigned kind = (flags >> 1) & 3;
    // Skipped items still advance `p` and use up the count.
    if (name_size != 0 && value_size != 0 && kind <= 1) {
      const std::string_view name(reinterpret_cast<const char*>(p), name_size);
      first[kind].try_emplace(lower_ascii(name), p + name_size + 1, value_size);
      found.push_back(ApeItem{std::string(name.substr(0, kNameLimit)), kind == 1, {}});
    }
    p += name_size + 1 + value_size;
  }
  // A second pass is needed because a name cut to 255 bytes may match an item that comes later.
  for (ApeItem& item : found) {
    auto value = first[item.binary ? 1 : 0].find(lower_ascii(item.name));
    if (value != first[item.binary ? 1 : 0].end()) item.value = value->second;
  }
  return found;
}

}  // namespace velmara::codecs

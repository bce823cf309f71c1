/*
 * Turns the bytes of an embedded ID3 tag into metadata entries, or into one description string.
 * Both entry points look for "ID3" at the front and, when it is there, pass the body to
 * walk_frames, which hands each frame to a callback that also decides whether the walk goes on.
 * frame_text then decodes a frame according to its leading encoding byte. Without that mark,
 * read_id3_tag tries a v1 record in the last 128 bytes, while id3_description takes the whole body
 * as plain text.
 */
#include "audio/codecs/id3.h"

#include <fmt/format.h>

#include <array>
#include <functional>

#include "text/utf8.h"

namespace velmara::codecs {
using text::append_code_point;

namespace {

struct FrameName {
  std::string_view id;
  std::string_view name;
};
// TYER and TDRC share a name, so in a tag that holds both, the later non-empty frame overwrites
// the earlier one. The name follows "TAG_" in the key, and metadata_insert may widen that key to
// an alias group: TAG_Comment also fills BEXT_BWF_DESCRIPTION.
constexpr std::array<FrameName, 10> kFrames = {{{"TIT2", "Title"},
                                                {"TPE1", "Artist"},
                                                {"TALB", "Album"},
                                                {"TYER", "Year"},
                                                {"TDRC", "Year"},
                                                {"TCON", "Genre"},
                                                {"TRCK", "Track"},
                                                {"COMM", "Comment"},
                                                {"TPE2", "AlbumArtist"},
                                                {"TCOM", "Composer"}}};

// Takes seven bits from each byte, highest first, and masks the top bit off: 00 00 02 01 gives 2 *
// 128 + 1 = 257. The span must hold at least four bytes.
uint32_t synchsafe(std::span<const uint8_t> bytes) {
  return (uint32_t{bytes[0]} & 0x7F) << 21 | (uint32_t{bytes[1]} & 0x7F) << 14 |
         (uint32_t{bytes[2]} & 0x7F) << 7 | (uint32_t{bytes[3]} & 0x7F);
}

// Ordinary big-endian value: the same 00 00 02 01 gives 513 here, so the tag version must choose
// the right reader.
uint32_t plain(std::span<const uint8_t> bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
}

// Joins surrogate pairs: D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = U+1F600. An unpaired
// surrogate becomes U+FFFD and uses up just its own two bytes, so the next unit is still decoded.
// An odd last byte is dropped.
std::string utf16_to_utf8(std::span<const uint8_t> bytes, bool big_endian) {
  std::string out;
  size_t i = 0;
  auto unit = [&](size_t at) {
    return big_endian ? static_cast<uint32_t>(bytes[at] << 8 | bytes[at + 1])
                      : static_cast<uint32_t>(bytes[at + 1] << 8 | bytes[at]);
  };
  while (i + 1 < bytes.size()) {
    uint32_t first = unit(i);
    i += 2;
    if (first >= 0xD800 && first <= 0xDBFF && i + 1 < bytes.size()) {
      uint32_t second = unit(i);
      if (second >= 0xDC00 && second <= 0xDFFF) {
        i += 2;
        append_code_point(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
        continue;
      }
    }
    append_code_point(out, first >= 0xD800 && first <= 0xDFFF ? 0xFFFD : first);
  }
  return out;
}

// Text of an ID3v2 string in the given encoding (0 Latin-1, 1 UTF-16 with BOM, 2 UTF-16BE, 3 UTF-8).
std::string decode_text(uint8_t encoding, std::span<const uint8_t> bytes) {
  std::string text;
  switch (encoding) {
    case 0:
      for (uint8_t byte : bytes) append_code_point(text, byte);
      break;
    case 1: {
      // Holds when there is no byte order mark; a mark that is present is cut off so that it does
      // not end up in the text.
      bool big_endian = true;
      if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        big_endian = false;
        bytes = bytes.subspan(2);
      } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        bytes = bytes.subspan(2);
      }
      text = utf16_to_utf8(bytes, big_endian);
      break;
    }
    case 2:
      text = utf16_to_utf8(bytes, true);
      break;
    // Encoding 3 and any unknown encoding byte are both read as UTF-8, with bad sequences
    // replaced.
    default:
      text = utf8_lossy(bytes);
      break;
  }
  // Text frames may hold several NUL-separated values; the first one is the frame's text.
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return std::string(trim_unicode_space(text));
}

// Offset just past the NUL terminator of a string that starts at `from`, or none.
std::optional<size_t> after_terminator(uint8_t encoding, std::span<const uint8_t> body, size_t from) {
  // Two-byte encodings are searched in steps of two, so a zero pair counts only on a unit
  // boundary. In 41 00 00 00 the terminator is the second pair, not the zeros at bytes 1 and 2.
  bool wide = encoding == 1 || encoding == 2;
  for (size_t i = from; wide ? i + 1 < body.size() : i < body.size(); i += wide ? 2 : 1)
    if (body[i] == 0 && (!wide || body[i + 1] == 0)) return i + (wide ? 2 : 1);
  return std::nullopt;
}

std::string frame_text(std::string_view id, std::span<const uint8_t> body) {
  if (body.empty()) return {};
  uint8_t encoding = body[0];
  // A COMM body has a three-byte language and a terminated short description between the encoding
  // byte and the text, hence the search from byte 4. Without a terminator the text cannot be
  // located and the result is empty.
  if (id != "COMM") return decode_text(encoding, body.subspan(1));
  if (body.size() < 4) return {};
  auto text_start = after_terminator(encoding, body, 4);
  if (!text_start) return {};
  return decode_text(encoding, body.subspan(*text_start));
}

// Walks the frames of an ID3v2.3/2.4 tag, calling `visit` with each frame id and body.
void walk_frames(std::span<const uint8_t> body,
                 const std::function<bool(std::string_view, std::span<const uint8_t>)>& visit) {
  if (body.size() < 10 || body[0] != 'I' || body[1] != 'D' || body[2] != '3') return;
  uint8_t major = body[3];
  if (major < 3) return;
  uint64_t tag_size = synchsafe(body.subspan(6, 4));
  // The declared size leaves out the ten-byte header. A tag that does not fit whole in the body
  // yields no frames at all.
  if (tag_size == 0 || body.size() < tag_size + 10) return;
  uint64_t end = tag_size + 10;
  uint64_t offset = 10;
  while (offset + 10 <= end) {
    std::string_view id(reinterpret_cast<const char*>(body.data() + offset), 4);
    auto size_bytes = body.subspan(static_cast<size_t>(offset + 4), 4);
    uint64_t size = major >= 4 ? synchsafe(size_bytes) : plain(size_bytes);
    // Zero padding after the last frame reads as size 0 and ends the walk here. The bound is
    // checked in 64 bits, so a size near 2^32 cannot wrap, and subspan below stays inside the tag.
    if (size == 0 || offset + 10 + size > end) return;
    if (!visit(id, body.subspan(static_cast<size_t>(offset + 10), static_cast<size_t>(size)))) return;
    // A frame at 10 with size 5 puts the next header at 10 + 10 + 5 = 25.
    offset += 10 + size;
  }
}

}  // namespace

void read_id3_tag(MetadataMap& map, std::span<const uint8_t> body) {
  if (body.size() < 10) return;
  if (!(body[0] == 'I' && body[1] == 'D' && body[2] == '3')) {
    if (body.size() < 128) return;
    auto tag = body.last(128);
    if (!(tag[0] == 'T' && tag[1] == 'A' && tag[2] == 'G')) return;
    // Fixed v1 layout: three 30-byte fields after "TAG", then a four-byte year at 93. The keys
    // carry no prefix, yet "Artist" still selects the designer alias group and is stored there.
    const std::pair<size_t, std::string_view> fields[] = {{3, "Title"}, {33, "Artist"}, {63, "Album"}};
    for (auto [offset, key] : fields) {
      std::string text = clean_text(tag.subspan(offset, 30));
      if (!text.empty()) metadata_insert(map, key, text);
    }
    std::string year = clean_text(tag.subspan(93, 4));
    if (!year.empty()) metadata_insert(map, "Year", year);
    metadata_insert(map, "ID3Version", "1.0");
    return;
  }
  // Stored before the walk, so the version is recorded even when no frame can be read.
  metadata_insert(map, "ID3Version", fmt::format("2.{}.{}", body[3], body[4]));
  walk_frames(body, [&](std::string_view id, std::span<const uint8_t> frame) {
    for (const auto& known : kFrames) {
      if (known.id != id) continue;
      std::string text = frame_text(id, frame);
      // Skipping empty text keeps a blank frame from wiping out a value stored earlier.
      if (!text.empty()) metadata_insert(map, fmt::format("TAG_{}", known.name), text);
    }
    return true;
  });
}

std::string id3_description(std::span<const uint8_t> body) {
  if (body.size() > 9 && body[0] == 'I' && body[1] == 'D' && body[2] == '3') {
    std::string description;
    walk_frames(body, [&](std::string_view id, std::span<const uint8_t> frame) {
      if (id == "COMM") description = frame_text(id, frame);
      // Goes on while nothing has been found, so an empty comment frame does not hide a later one
      // with text.
      return description.empty();
    });
    return description;
  }
  return clean_text(body);
}

}  // namespace velmara::codecs

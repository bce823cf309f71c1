/*
 * Moves bext fields between fixed byte offsets and metadata map entries. Reading may store one
 * field under several keys, and building tries several keys for one field, so the two directions
 * must agree on both offsets and key names. Coding history is read from the bytes after the fixed
 * part but is not written back.
 */
#include "audio/codecs/bext.h"

#include <algorithm>
#include <cstring>

namespace velmara::codecs {
namespace {

void store_field(MetadataMap& map, std::span<const uint8_t> body, size_t offset, size_t length,
                 std::initializer_list<std::string_view> keys) {
  std::string text = clean_text(body.subspan(offset, length));
  if (text.empty()) return;
  for (auto key : keys) metadata_insert(map, key, text);
}

// Relies on a zero-filled body: shorter text leaves zeros behind it, and longer text is cut to
// `length`.
void copy_text(std::vector<uint8_t>& body, size_t offset, size_t length,
               const std::optional<std::string>& text) {
  if (!text) return;
  std::memcpy(body.data() + offset, text->data(), std::min(length, text->size()));
}

std::optional<uint64_t> parse_time_reference(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551615 the last step compares
    // 1844674407370955161 with an equal limit and passes; a final 6 lowers the limit by one and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The order of the keys is their priority.
std::optional<std::string> first_of(const MetadataMap& map, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto value = metadata_get(map, key)) return value;
  return std::nullopt;
}

}  // namespace

void read_bext_chunk(MetadataMap& map, std::span<const uint8_t> body) {
  if (body.size() < kBextSize) return;
  store_field(map, body, 0, 256, {"Description", "DESCRIPTION"});
  store_field(map, body, 256, 32, {"Originator", "USER_DESIGNER"});
  store_field(map, body, 288, 32, {"OriginatorReference"});
  store_field(map, body, 320, 10, {"OriginationDate"});
  store_field(map, body, 330, 8, {"OriginationTime"});
  uint64_t time_reference = 0;
  for (size_t i = 0; i < 8; ++i) time_reference |= static_cast<uint64_t>(body[338 + i]) << (8 * i);
  // Stored even when zero, unlike the text fields, which are left out when empty.
  metadata_insert(map, "TimeReference", std::to_string(time_reference));
  if (body.size() > kBextSize) {
    std::string history = clean_text(body.subspan(kBextSize));
    if (!history.empty()) metadata_insert(map, "CodingHistory", history);
  }
}

std::vector<uint8_t> build_bext_chunk(const MetadataMap& map) {
  std::vector<uint8_t> body(kBextSize, 0);
  // Copying 255 of 256 bytes, and 31 of 32 below, keeps a terminating zero in the field; date and
  // time may fill theirs completely.
  copy_text(body, 0, 255, first_of(map, {"DESCRIPTION", "BEXT_BWF_DESCRIPTION", "Description"}));
  copy_text(body, 256, 31, first_of(map, {"USER_DESIGNER", "BEXT_BWF_ORIGINATOR"}));
  // The reference read from a bext chunk lives under the plain key; an iXML one under the BEXT_ key.
  copy_text(body, 288, 31, first_of(map, {"BEXT_BWF_ORIGINATOR_REFERENCE", "OriginatorReference"}));
  copy_text(body, 320, 10, metadata_get(map, "OriginationDate"));
  copy_text(body, 330, 8, metadata_get(map, "OriginationTime"));
  // A value that is not a plain decimal number, or exceeds 64 bits, leaves the eight bytes zero.
  if (auto text = metadata_get(map, "TimeReference"))
    if (auto value = parse_time_reference(*text))
      for (size_t i = 0; i < 8; ++i) body[338 + i] = static_cast<uint8_t>(*value >> (8 * i));
  return body;
}

std::string bext_origination_date(std::span<const uint8_t> field) {
  std::string text = utf8_lossy(field);
  if (text.size() < 10) return {};
  auto digits = [&](size_t from, size_t count) {
    return std::all_of(text.begin() + static_cast<long>(from), text.begin() + static_cast<long>(from + count),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  // The separators are not compared, so "2024:05:17" gives "2024-05-17"; a year of 0000 counts as
  // no date.
  if (!digits(0, 4) || !digits(5, 2) || !digits(8, 2) || text.compare(0, 4, "0000") == 0) return {};
  return text.substr(0, 4) + "-" + text.substr(5, 2) + "-" + text.substr(8, 2);
}

}  // namespace velmara::codecs

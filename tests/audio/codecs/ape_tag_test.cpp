// APEv2 items in one pass, with the answers libwavpack gives item by item: the stated count is
// a limit, not a promise; a name finds its first item in any case; locators are no items.
#include "audio/codecs/ape_tag.h"

#include <gtest/gtest.h>

#include <string>

#include "support/audio_files.h"

namespace velmara::codecs {
namespace {

using test_support::Bytes;

// Low byte first: 2000 is 0x7D0 and goes out as D0 07 00 00.
void put_le32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The layout is value size, flags, name, a zero byte, then the value without an end mark. The kind
// sits in bits 1 and 2 of the flags: 0 is text, 1 binary, 2 a locator, so a binary item has flags
// of 2.
Bytes item(std::string_view name, std::string_view value, uint32_t kind = 0) {
  Bytes out;
  put_le32(out, static_cast<uint32_t>(value.size()));
  put_le32(out, kind << 1);
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes items_of(std::initializer_list<Bytes> items) {
  Bytes out;
  for (const Bytes& one : items) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// Always 32 bytes: 8 of preamble, four 32-bit fields and 8 reserved zeros. The same layout serves
// as a header when the flags say so. The length is the caller's, so a case can state a wrong one.
Bytes footer(uint32_t length, uint32_t count, uint32_t flags = 0) {
  Bytes out = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
  put_le32(out, 2000);
  put_le32(out, length);
  put_le32(out, count);
  put_le32(out, flags);
  out.resize(out.size() + 8, 0);
  return out;
}

std::string as_string(std::span<const uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(ApeTag, ItemsAreReadInOnePassWithTheValuesTheirNamesFind) {
  struct Case {
    const char* what;
    Bytes items;
    uint32_t count;
    std::vector<std::string> expected;  // "name=value", binary ones "name:value"
  };
  const std::string long_name(300, 'n');
  // A count of 100'000 must stop at the end of the bytes, and a count of 1 must leave B unread.
  // For repeated names the second text item keeps its own spelling but gets the first one's value,
  // while the binary item keeps its own bytes.
  const Case cases[] = {
      {"text and binary",
       items_of({item("Title", "t"), item("Cover Art (Front)", "png", 1)}),
       2,
       {"Title=t", "Cover Art (Front):png"}},
      {"a count that lies high", items_of({item("A", "1"), item("B", "2")}), 100'000, {"A=1", "B=2"}},
      {"a count that lies low", items_of({item("A", "1"), item("B", "2")}), 1, {"A=1"}},
      {"a name finds its first item, in any case",
       items_of({item("Title", "first"), item("TITLE", "second"), item("title", "bin", 1)}),
       3,
       {"Title=first", "TITLE=first", "title:bin"}},
      {"locators, empty names and values are no items",
       items_of({item("Link", "http://x", 2), item("", "v"), item("Empty", ""), item("C", "3")}),
       4,
       {"C=3"}},
      {"a value past the end ends the walk",
       [] {
         Bytes bytes = items_of({item("A", "1"), item("B", "2")});
         // Item A takes 8 + 2 + 1 = 11 bytes, so index 11 is the low byte of B's value size. It
         // then claims 255 bytes where one is left.
         bytes[9 + 2 + 0] = 0xFF;  // B's value size
         return bytes;
       }(),
       2,
       {"A=1"}},
      {"a name with no end ends the walk",
       items_of({item("A", "1"), Bytes{1, 0, 0, 0, 0, 0, 0, 0, 'B', 'B'}}),
       2,
       {"A=1"}},
      // The cut name finds no item, as libwavpack's lookup by that name finds none.
      {"a long name is cut as libwavpack hands it out",
       items_of({item(long_name, "v")}),
       1,
       {long_name.substr(0, 255) + "="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    // The separator carries the binary flag, so an item of the wrong kind fails the comparison
    // even when name and value agree.
    for (const ApeItem& found : ape_items(c.items, c.count))
      got.push_back(found.name + (found.binary ? ":" : "=") + as_string(found.value));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ApeTag, TheTagIsFoundAtTheEndOrBeforeAnId3v1Tag) {
  const Bytes items = items_of({item("Comment", "c")});
  // The stated length covers the items and the 32-byte footer but not a header. Here that is 8 + 7
  // + 1 + 1 = 17 for the item, 49 in all.
  const uint32_t length = static_cast<uint32_t>(items.size() + 32);
  Bytes audio = {'w', 'v', 'p', 'k', 0, 0, 0, 0};
  struct Case {
    const char* what;
    Bytes file;
    bool found;
  };
  // An ID3v1 tag is the last 128 bytes of a file and starts with TAG, so the footer then ends 128
  // bytes before the end.
  Bytes id3v1(128, 0);
  id3v1[0] = 'T', id3v1[1] = 'A', id3v1[2] = 'G';
  // Bit 31 says that the tag has a header, and bit 29 that this block is the header. The matching
  // footer sets bit 31 alone.
  Bytes header = footer(length, 1, 0xA0000000);
  const Case cases[] = {
      {"at the end", items_of({audio, items, footer(length, 1)}), true},
      {"before an ID3v1 tag", items_of({audio, items, footer(length, 1), id3v1}), true},
      {"with a header that agrees", items_of({audio, header, items, footer(length, 1, 0x80000000)}), true},
      {"with a header that disagrees",
       items_of({audio, footer(length, 2, 0xA0000000), items, footer(length, 1, 0x80000000)}), false},
      {"longer than the file", items_of({items, footer(length + 100, 1)}), false},
      {"past libwavpack's limit", items_of({audio, items, footer(17u << 20, 1)}), false},
      {"no tag", audio, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tag = read_ape_tag(ByteSource(c.file));
    // A file without a usable tag is not an error: the outer result succeeds and the optional
    // inside it is empty.
    ASSERT_TRUE(tag) << tag.error().message;
    ASSERT_EQ(tag->has_value(), c.found);
    if (!c.found) continue;
    // The items come back without header or footer, ready for ape_items together with the count.
    EXPECT_EQ((*tag)->items, items);
    EXPECT_EQ((*tag)->count, 1u);
  }
}

}  // namespace
}  // namespace velmara::codecs

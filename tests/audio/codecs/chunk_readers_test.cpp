// The bext, ID3 and iXML readers and writers that every codec shares.
#include <gtest/gtest.h>

#include "audio/codecs/bext.h"
#include "audio/codecs/id3.h"
#include "audio/codecs/ixml.h"
#include "support/audio_files.h"

namespace velmara::codecs {
namespace {

using test_support::Bytes;

// One field may land under several keys: the description under two and the originator under three.
// Blanks around the text are trimmed.
TEST(ReadBextChunk, FieldsGoUnderTheirKeysAndGroups) {
  MetadataMap map;
  read_bext_chunk(map, test_support::bext_body(" Door slam ", "Boom", "REF-1", "2019:07:31", "10:11:12", 0));
  EXPECT_EQ(map.entries.at("BEXT_BWF_DESCRIPTION"), "Door slam");
  EXPECT_EQ(map.entries.at("USER_DESCRIPTION"), "Door slam");
  EXPECT_EQ(map.entries.at("BEXT_BWF_ORIGINATOR"), "Boom");
  EXPECT_EQ(map.entries.at("USER_MANUFACTURER"), "Boom");
  EXPECT_EQ(map.entries.at("USER_DESIGNER"), "Boom");
  EXPECT_EQ(map.entries.at("OriginatorReference"), "REF-1");
  EXPECT_EQ(map.entries.at("OriginationDate"), "2019:07:31");
  EXPECT_EQ(map.entries.at("TimeReference"), "0");
  // An empty history leaves no entry, whereas a time reference of 0 is still stored as "0".
  EXPECT_FALSE(map.entries.contains("CodingHistory"));
  EXPECT_FALSE(map.entries.contains("BEXT_BWF_ORIGINATOR_REFERENCE"));

  MetadataMap with_history;
  // The line break that ends the history is trimmed as well.
  read_bext_chunk(with_history, test_support::bext_body("", "", "", "", "", 48000, "A=PCM,F=48000\r\n"));
  EXPECT_EQ(with_history.entries.at("CodingHistory"), "A=PCM,F=48000");
  EXPECT_EQ(with_history.entries.at("TimeReference"), "48000");

  MetadataMap short_body;
  // The fixed part of a bext body is 602 bytes. One byte less and no field at all is read, not
  // even those that would fit.
  read_bext_chunk(short_body, Bytes(601, 'x'));
  EXPECT_TRUE(short_body.entries.empty());
}

TEST(BuildBextChunk, WritesTheFieldsBackAndKeepsTheReferenceApart) {
  // The time reference is larger than 32 bits can hold (287 in the high word), so losing either
  // half would show in the byte comparison below.
  MetadataMap map;
  read_bext_chunk(map,
                  test_support::bext_body("Door", "Boom", "REF-1", "2019-07-31", "10:11:12", 1234567890123));
  Bytes body = build_bext_chunk(map);
  ASSERT_EQ(body.size(), 602u);
  EXPECT_EQ(body, test_support::bext_body("Door", "Boom", "REF-1", "2019-07-31", "10:11:12", 1234567890123));

  MetadataMap odd;
  // Text that is not wholly a number is written as zero; the leading 12 is not used.
  metadata_insert(odd, "TimeReference", "12x");
  metadata_insert(odd, "DESCRIPTION", std::string(300, 'd'));
  Bytes clipped = build_bext_chunk(odd);
  // The description field is 256 bytes. Of the 300 letters 255 are kept, and the last byte stays
  // zero as the end mark.
  EXPECT_EQ(clipped[254], 'd');
  EXPECT_EQ(clipped[255], 0);
  // The time reference starts at 256 + 32 + 32 + 10 + 8 = 338 and is 8 bytes long.
  EXPECT_EQ(std::count(clipped.begin() + 338, clipped.begin() + 346, 0), 8);
}

// Colons become dashes, and an all-zero date counts as none. The text ending in x has the right
// ten characters but the wrong layout; the last one is a character short.
TEST(BextOriginationDate, OnlyRealDigitDates) {
  auto date = [](std::string_view text) { return bext_origination_date(as_bytes(text)); };
  EXPECT_EQ(date("2019:07:31"), "2019-07-31");
  EXPECT_EQ(date("2019-07-31"), "2019-07-31");
  EXPECT_EQ(date("0000-00-00"), "");
  EXPECT_EQ(date("2019-7-31x"), "");
  EXPECT_EQ(date("2019-07-3"), "");
}

// Builds a tag with correct sizes. Frame sizes are synchsafe, 7 bits to a byte, from version 4 on
// and plain 32-bit numbers before that. Each id is written as given, so the caller has to pick one
// that suits the version.
Bytes id3v2(uint8_t major, const std::vector<std::pair<std::string, Bytes>>& frames) {
  Bytes body;
  for (const auto& [id, content] : frames) {
    body.insert(body.end(), id.begin(), id.end());
    uint32_t size = static_cast<uint32_t>(content.size());
    if (major >= 4)
      body.insert(body.end(), {uint8_t(size >> 21 & 0x7F), uint8_t(size >> 14 & 0x7F),
                               uint8_t(size >> 7 & 0x7F), uint8_t(size & 0x7F)});
    else
      body.insert(body.end(), {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
    // Two bytes of frame flags, none set.
    body.insert(body.end(), {0, 0});
    body.insert(body.end(), content.begin(), content.end());
  }
  // The tag size is synchsafe in every version and does not count the 10-byte tag header itself.
  uint32_t size = static_cast<uint32_t>(body.size());
  Bytes tag = {'I',
               'D',
               '3',
               major,
               0,
               0,
               uint8_t(size >> 21 & 0x7F),
               uint8_t(size >> 14 & 0x7F),
               uint8_t(size >> 7 & 0x7F),
               uint8_t(size & 0x7F)};
  tag.insert(tag.end(), body.begin(), body.end());
  return tag;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(ReadId3Tag, Version23CommentAndTextFrames) {
  MetadataMap map;
  // The leading 0 of a text frame selects Latin-1. COMM then has a three-letter language and a
  // description, empty here and closed by a zero, before the comment text. The comment also fills
  // BEXT_BWF_DESCRIPTION.
  read_id3_tag(
      map, id3v2(3, {{"TIT2", concat({{0}, test_support::text("Door")})},
                     {"COMM", concat({{0}, test_support::text("eng"), {0}, test_support::text("Door slam")})},
                     {"XXXX", test_support::text("ignored")}}));
  EXPECT_EQ(map.entries.at("ID3Version"), "2.3.0");
  EXPECT_EQ(map.entries.at("TAG_Title"), "Door");
  EXPECT_EQ(map.entries.at("TAG_Comment"), "Door slam");
  EXPECT_EQ(map.entries.at("BEXT_BWF_DESCRIPTION"), "Door slam");
}

TEST(ReadId3Tag, Version24SynchsafeSizesAndTextEncodings) {
  // A 200-byte frame: its synchsafe size (0x00 0x00 0x01 0x48) read as a plain number would be 328.
  std::string long_title(199, 't');
  Bytes utf16_bom = {1, 0xFF, 0xFE, 'D', 0, 0xF6, 0, 'r', 0};    // "Dör", little-endian with BOM
  Bytes utf16_be = {2, 0, 'K', 0, 'n', 0, 'o', 0, 'c', 0, 'k'};  // "Knock"
  Bytes latin1 = {0, 'C', 'a', 'f', 0xE9};                       // "Café"
  Bytes comm16 = {1, 'e', 'n', 'g', 0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 'H', 0, 'i', 0};  // empty description, "Hi"
  MetadataMap map;
  // Only 279 bytes follow the start of the title's content, so a size read as 328 would run past
  // the tag. The later frames are found only if the title is stepped over by exactly 200 bytes.
  read_id3_tag(map, id3v2(4, {{"TIT2", concat({{3}, test_support::text(long_title)})},
                              {"TPE1", utf16_bom},
                              {"TALB", utf16_be},
                              {"TCOM", latin1},
                              {"COMM", comm16}}));
  EXPECT_EQ(map.entries.at("ID3Version"), "2.4.0");
  EXPECT_EQ(map.entries.at("TAG_Title"), long_title);
  // Each encoding ends up as UTF-8: 0xF6 from UTF-16 becomes C3 B6, and 0xE9 from Latin-1 becomes
  // C3 A9.
  EXPECT_EQ(map.entries.at("TAG_Artist"), "D\xC3\xB6r");
  EXPECT_EQ(map.entries.at("TAG_Album"), "Knock");
  EXPECT_EQ(map.entries.at("TAG_Composer"), "Caf\xC3\xA9");
  EXPECT_EQ(map.entries.at("TAG_Comment"), "Hi");
}

TEST(ReadId3Tag, OldVersionsV1AndBrokenTags) {
  // For version 2.2 the version is recorded and the frames are left alone.
  MetadataMap v22;
  read_id3_tag(v22, id3v2(2, {{"TT2", test_support::text("x")}}));
  EXPECT_EQ(v22.entries, (std::map<std::string, std::string>{{"ID3Version", "2.2.0"}}));

  // ID3v1 has fixed places: title at 3, artist at 33, year at 93.
  Bytes v1(128, 0);
  std::copy_n("TAG", 3, v1.begin());
  std::copy_n("Thunder", 7, v1.begin() + 3);
  std::copy_n("Foley Co", 8, v1.begin() + 33);
  std::copy_n("1999", 4, v1.begin() + 93);
  MetadataMap from_v1;
  // The 20 blanks in front make the reader look for TAG 128 bytes from the end rather than at the
  // start. The keys have no TAG_ prefix, and the artist also goes to USER_DESIGNER.
  read_id3_tag(from_v1, concat({Bytes(20, ' '), v1}));
  EXPECT_EQ(from_v1.entries.at("Title"), "Thunder");
  EXPECT_EQ(from_v1.entries.at("USER_DESIGNER"), "Foley Co");
  EXPECT_EQ(from_v1.entries.at("Year"), "1999");
  EXPECT_EQ(from_v1.entries.at("ID3Version"), "1.0");

  Bytes lying = id3v2(3, {{"TIT2", concat({{0}, test_support::text("Door")})}});
  // Byte 17 is the low byte of the first frame's size: 10 of tag header, 4 of id, then the fourth
  // size byte. It now claims 127 bytes where 5 exist, and the frame is dropped, not shortened.
  lying[17] = 0x7F;  // frame size far past the tag
  MetadataMap broken;
  read_id3_tag(broken, lying);
  EXPECT_FALSE(broken.entries.contains("TAG_Title"));
  // Bytes without any tag are taken as the description itself, with the blanks trimmed.
  EXPECT_EQ(id3_description(test_support::text("  plain words ")), "plain words");
}

// All four sections are written even when they have no entries.
TEST(IxmlBody, EmptyMapGivesTheFixedSkeleton) {
  EXPECT_EQ(
      build_ixml_body(MetadataMap{}),
      "  <IXML_VERSION>1.61</IXML_VERSION>\n<BEXT>\n</BEXT>\n<ASWG>\n</ASWG>\n<STEINBERG>\n <ATTR_LIST>\n"
      "  </ATTR_LIST>\n</STEINBERG>\n<USER>\n</USER>\n");
}

TEST(IxmlBody, SectionsEscapingAndSkippedFamilies) {
  MetadataMap map;
  // The entries are set directly, so each key reaches the writer exactly as spelled, without
  // passing through metadata_insert.
  map.entries = {{"USER_DESCRIPTION", "Bolt & <nut>"},
                 {"BEXT_BWF_DESCRIPTION", "Bolt &amp; nut"},
                 {"ASWG_catId", "DOOR"},
                 {"STEINBERG_MediaComment", "a\"b'c"},
                 {"TAG_Title", "T"},
                 {"INFO_INAM", "N"},
                 {"Description", "D"}};
  std::string body = build_ixml_body(map);
  // The ampersand of an existing entity is escaped again, so a reader that decodes once gets back
  // the literal text &amp;.
  EXPECT_NE(body.find("<BEXT>\n  <BWF_DESCRIPTION>Bolt &amp;amp; nut</BWF_DESCRIPTION>\n</BEXT>"),
            std::string::npos);
  EXPECT_NE(body.find("  <DESCRIPTION>Bolt &amp; &lt;nut&gt;</DESCRIPTION>\n"), std::string::npos);
  EXPECT_NE(body.find("<ASWG>\n  <catId>DOOR</catId>\n</ASWG>"), std::string::npos);
  // Steinberg entries are not elements of their own name; each becomes an ATTR that carries the
  // key in NAME and the text in VALUE.
  EXPECT_NE(body.find("  <ATTR>\n    <TYPE>string</TYPE>\n    <NAME>MediaComment</NAME>\n"
                      "    <VALUE>a&quot;b&apos;c</VALUE>\n  </ATTR>\n"),
            std::string::npos);
  // TAG_ and INFO_ keys and those without a group have no section here. Their one-letter values
  // are searched for between brackets, so letters in element names cannot match.
  for (const char* absent : {">T<", ">N<", ">D<"}) EXPECT_EQ(body.find(absent), std::string::npos) << absent;
  EXPECT_EQ(build_ixml_document("WAV", MetadataMap{}).substr(0, 48),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<WAVXML>\n");
}

TEST(ReadIxml, RoundTripIsStableAndDecodesEntities) {
  MetadataMap map;
  metadata_insert(map, "USER_DESCRIPTION", "Bolt & <nut> \"q\" 'a'");
  metadata_insert(map, "USER_CATID", "DOOR");
  metadata_insert(map, "ASWG_library", "Lib");
  map.entries["BEXT_BWF_CODING_HISTORY"] = "A=PCM,F=48000";
  std::string first = build_ixml_document("WAV", map);
  MetadataMap read;
  read_ixml(read, first);
  EXPECT_EQ(read.entries.at("USER_DESCRIPTION"), "Bolt & <nut> \"q\" 'a'");
  EXPECT_EQ(read.entries.at("USER_EMBEDDER"), "Quillon");
  // The embedder's name is added to the coding history on the first trip. The second trip must
  // find it there and not add it again, or the maps and documents compared below would differ.
  EXPECT_EQ(read.entries.at("BEXT_BWF_CODING_HISTORY"), "A=PCM,F=48000 Quillon");

  std::string second = build_ixml_document("WAV", read);
  MetadataMap again;
  read_ixml(again, second);
  EXPECT_EQ(again, read);
  EXPECT_EQ(build_ixml_document("WAV", again), second);
}

TEST(ReadIxml, SectionsOnlyAndTakeDescriptions) {
  MetadataMap map;
  // Elements count only inside a section, so the first description is ignored. The NAME has no
  // VALUE beside it and gives no entry, and the unclosed element is skipped without ending the
  // read.
  read_ixml(
      map,
      "<BWF_DESCRIPTION>Outside</BWF_DESCRIPTION>\n<BEXT>\n  <BWF_DESCRIPTION>zTAKE=3 zSCENE=12 zNOTE=wind"
      "</BWF_DESCRIPTION>\n</BEXT>\n# comment\n<STEINBERG>\n <NAME>MediaComment</NAME>\n</STEINBERG>\n"
      "<USER>\n  <EMPTY></EMPTY>\n  <broken\n</USER>\n");
  EXPECT_EQ(map.entries.at("BEXT_BWF_DESCRIPTION"), "zTAKE=3 zSCENE=12 zNOTE=wind");
  // A description made of z-keys is split into USER_ entries, with zNOTE going to
  // USER_USERCOMMENTS, and is not copied to USER_DESCRIPTION.
  EXPECT_FALSE(map.entries.contains("USER_DESCRIPTION"));
  EXPECT_EQ(map.entries.at("USER_TAKE"), "3");
  EXPECT_EQ(map.entries.at("USER_SCENE"), "12");
  EXPECT_EQ(map.entries.at("USER_USERCOMMENTS"), "wind");
  // An empty element is kept as an empty string, which differs from having no entry.
  EXPECT_EQ(map.entries.at("USER_EMPTY"), "");
  EXPECT_EQ(map.entries.at("BEXT_BWF_CODING_HISTORY"), "Quillon");
  EXPECT_FALSE(map.entries.contains("STEINBERG_MediaComment"));

  MetadataMap lower;
  // The key after the z has to be in capitals; a lower-case one gives no entry in either spelling.
  read_ixml(lower, "<BEXT>\n<BWF_DESCRIPTION>ztake=1</BWF_DESCRIPTION>\n</BEXT>\n");
  EXPECT_FALSE(lower.entries.contains("USER_take"));
  EXPECT_FALSE(lower.entries.contains("USER_TAKE"));
}

TEST(ReadIxml, NamesThatCannotBeReadBackAreLeftOutSoRewritesAreStable) {
  // The take description names a key with '>' in it; written as an element, it read back as
  // another key, so each rewrite of the document changed it (a fuzzer's find).
  MetadataMap map;
  // The &gt; is decoded to > only after the element has been split, which is how the bracket gets
  // into a key. The missing end tags are part of the input.
  read_ixml(map, "<USER>\n<DESCRIPTION>zTAKE&gt;\n<BEXT>\n<BWF_DESCRIPTION>a");
  std::string document = build_ixml_document("WAV", map);
  for (int round = 0; round < 3; ++round) {
    MetadataMap read;
    read_ixml(read, document);
    std::string again = build_ixml_document("WAV", read);
    // The first rewrite may still differ from the document built straight from the input. From the
    // second on, the text must repeat byte for byte.
    if (round > 0) {
      EXPECT_EQ(again, document) << "round " << round;
    }
    // Each round reads what the last one wrote, so a slow drift would show as well.
    document = again;
  }

  MetadataMap odd;
  // The first four names would break the document or read back as another key. The one with a line
  // break would even close its section early.
  odd.entries = {{"USER_A>B", "1"}, {"USER_C<D", "2"}, {"USER_ E", "3"}, {"STEINBERG_F\n</STEINBERG>", "4"},
                 {"BEXT_G", "5"},   {"USER_H I", "6"}};
  const std::string body = build_ixml_body(odd);
  for (const char* absent : {"A>B", "C<D", " E<", "F\n", ">1<", ">2<", ">3<", ">4<"})
    EXPECT_EQ(body.find(absent), std::string::npos) << absent;
  EXPECT_NE(body.find("  <G>5</G>\n"), std::string::npos);
  // A blank inside a name is accepted; only the leading blank of " E" is refused.
  EXPECT_NE(body.find("  <H I>6</H I>\n"), std::string::npos);
}

}  // namespace
}  // namespace velmara::codecs

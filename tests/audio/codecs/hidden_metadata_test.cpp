// What FFmpeg is not shown of a file: the plan over headers that declare gigabytes, read from
// images whose bodies are holes, and the patches as a reader applies them.
#include "audio/codecs/hidden_metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "support/audio_files.h"

namespace velmara::codecs {
namespace {

using test_support::Bytes;

// A file of `size` bytes, zero but for the pieces written at their offsets.
struct SparseImage {
  uint64_t size = 0;
  std::map<uint64_t, Bytes> pieces;
  uint64_t end = 0;  // where the next append lands
  mutable uint64_t largest_read = 0;

  SparseImage& append(const Bytes& bytes) {
    pieces[end] = bytes;
    end += bytes.size();
    size = std::max(size, end);
    return *this;
  }
  SparseImage& hole(uint64_t count) {
    end += count;
    size = std::max(size, end);
    return *this;
  }
  ReadAt reader() const {
    return [this](uint64_t offset, uint8_t* out, size_t count) -> Result<size_t> {
      largest_read = std::max<uint64_t>(largest_read, count);
      if (offset >= size) return 0;
      count = static_cast<size_t>(std::min<uint64_t>(count, size - offset));
      std::memset(out, 0, count);
      for (const auto& [at, bytes] : pieces) {
        const uint64_t from = std::max(at, offset), to = std::min(at + bytes.size(), offset + count);
        if (from < to) std::memcpy(out + (from - offset), bytes.data() + (from - at), to - from);
      }
      return count;
    };
  }
};

Bytes le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}
Bytes be32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes text(std::string_view s) {
  return {s.begin(), s.end()};
}
Bytes riff_header(std::string_view id, uint32_t size) {
  return cat({text(id), le32(size)});
}
Bytes form_header(std::string_view id, uint32_t size) {
  return cat({text(id), be32(size)});
}
Bytes wav_start(std::string_view form = "RIFF") {
  return cat({text(form), le32(0xFFFFFFFF), text("WAVE"), riff_header("fmt ", 16),
              test_support::wav_fmt(1, 2, 48000, 16)});
}
Bytes flac_block(uint8_t type, bool last, uint32_t length) {
  return {static_cast<uint8_t>(type | (last ? 0x80 : 0)), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}
Bytes id3_header(uint32_t size, uint8_t flags = 0) {
  return {'I',
          'D',
          '3',
          3,
          0,
          flags,
          static_cast<uint8_t>((size >> 21) & 0x7F),
          static_cast<uint8_t>((size >> 14) & 0x7F),
          static_cast<uint8_t>((size >> 7) & 0x7F),
          static_cast<uint8_t>(size & 0x7F)};
}

constexpr uint32_t kMiB = 1 << 20;

struct Expected {
  uint64_t start = 0;
  std::vector<std::pair<uint64_t, Bytes>> patches;
};

std::vector<std::pair<uint64_t, Bytes>> patches_of(const HiddenMetadata& plan) {
  std::vector<std::pair<uint64_t, Bytes>> out;
  for (const auto& patch : plan.patches)
    out.emplace_back(patch.offset, Bytes(patch.bytes.begin(), patch.bytes.begin() + patch.count));
  return out;
}

const Bytes kJunk = text("JUNK");

TEST(HiddenMetadata, OversizedItemsAreHiddenAndTheRestKept) {
  struct Case {
    const char* what;
    SparseImage image;
    Expected expected;
  };
  std::vector<Case> cases;
  {
    SparseImage image;  // the fixed fields are there, the coding history a hole
    image.append(wav_start()).append(riff_header("bext", 1'900'000'000)).append(Bytes(602, 'b'));
    image.hole(1'900'000'000 - 602).append(riff_header("data", 4)).append(Bytes(4, 1));
    cases.push_back({"a bext of 1.9 GB", image, {0, {{36, kJunk}}}});
  }
  {
    SparseImage image;
    image.append(wav_start()).append(riff_header("bext", 602)).append(Bytes(602, 'b'));
    image.append(riff_header("data", 4)).append(Bytes(4, 1));
    cases.push_back({"a bext of its fixed fields", image, {}});
  }
  {
    SparseImage image;  // sixteen chunks of the item limit fill the file's; the next is hidden
    image.append(wav_start());
    for (int i = 0; i < 17; ++i) image.append(riff_header("LIST", kMiB)).hole(kMiB);
    image.append(riff_header("data", 4)).append(Bytes(4, 1));
    cases.push_back({"chunks past the file's limit", image, {0, {{36 + 16 * uint64_t{8 + kMiB}, kJunk}}}});
  }
  {
    SparseImage image;  // the data's size comes from ds64; the walk goes on past it
    image.append(cat({text("RF64"), le32(0xFFFFFFFF), text("WAVE"), riff_header("ds64", 28), Bytes(8, 0),
                      cat({le32(6), le32(0)}), Bytes(12, 0), riff_header("fmt ", 16),
                      test_support::wav_fmt(1, 2, 48000, 16), riff_header("data", 0xFFFFFFFF), Bytes(6, 1)}));
    const uint64_t after = image.end;  // the data ends at an even offset
    image.append(riff_header("iXML", 1'500'000'000)).hole(1'500'000'000);
    cases.push_back({"RF64, an iXML of 1.5 GB after the data", image, {0, {{after, kJunk}}}});
  }
  {
    SparseImage image;  // the reader looks no further than a data size that wrapped
    image.append(wav_start()).append(riff_header("data", 0xFFFFFFFF)).append(Bytes(8, 1));
    image.append(riff_header("bext", 1'900'000'000)).hole(1000);
    cases.push_back({"a bext after a wrapped data size", image, {}});
  }
  {
    SparseImage image;  // an odd chunk is padded, and zero headers are stepped over
    image.append(wav_start()).append(riff_header("note", 3)).append(Bytes(4, 'n')).hole(64 * 1024);
    const uint64_t at = image.end;
    image.append(riff_header("LIST", 2 * kMiB))
        .hole(2 * kMiB)
        .append(riff_header("data", 4))
        .append(Bytes(4, 1));
    cases.push_back({"past padding and zeros", image, {0, {{at, kJunk}}}});
  }
  {
    SparseImage image;  // 20 bytes of tag in a 10-byte chunk: FFmpeg would read the tag's length
    image.append(wav_start()).append(riff_header("id3 ", 10)).append(id3_header(250'000'000));
    image.append(riff_header("data", 4)).append(Bytes(4, 1));
    cases.push_back({"an ID3 chunk whose tag states more than the chunk", image, {0, {{36, kJunk}}}});
  }
  {
    SparseImage image;
    image.append(cat({text("FORM"), be32(0x7FFFFFFF), text("AIFF"), form_header("COMM", 18),
                      test_support::aiff_comm(2, 1, 16, 48000)}));
    image.append(form_header("ANNO", 0xF0000000)).hole(4096);
    cases.push_back({"an AIFF ANNO of 4 GB", image, {0, {{38, kJunk}}}});
  }
  {
    SparseImage image;  // a hundred pictures of 16 MiB; the last flag is kept
    image.append(text("fLaC")).append(flac_block(0, false, 34)).append(Bytes(34, 's'));
    std::vector<std::pair<uint64_t, Bytes>> patches;
    for (int i = 0; i < 100; ++i) {
      const bool last = i == 99;
      patches.emplace_back(image.end, Bytes{static_cast<uint8_t>(last ? 0x81 : 0x01)});
      image.append(flac_block(6, last, 0xFFFFFF)).hole(0xFFFFFF);
    }
    image.append(Bytes{0xFF, 0xF8});
    cases.push_back({"FLAC pictures of 16 MiB", image, {0, patches}});
  }
  {
    SparseImage image;  // the file ends inside the picture
    image.append(text("fLaC")).append(flac_block(0, false, 34)).append(Bytes(34, 's'));
    image.append(flac_block(4, false, 40)).hole(40).append(flac_block(6, true, 0xFFFFFF)).hole(1000);
    cases.push_back({"a FLAC picture cut short", image, {0, {{46 + 40, Bytes{0x81}}}}});
  }
  {
    SparseImage image;  // a run of leading tags is cut off the front, whatever their flags
    image.append(id3_header(100)).hole(100).append(id3_header(250'000'000, 0x80)).hole(250'000'000);
    image.append(Bytes{0xFF, 0xFB, 0x90, 0x00});
    cases.push_back({"ID3v2 tags of 250 MB, unsynchronised", image, {10 + 100 + 10 + 250'000'000, {}}});
  }
  {
    SparseImage image;
    image.append(id3_header(4096)).hole(4096).append(Bytes{0xFF, 0xFB, 0x90, 0x00});
    cases.push_back({"a small ID3v2 tag", image, {}});
  }
  {
    SparseImage image;  // behind the cut tag, a FLAC walked from its new start
    image.append(id3_header(2 * kMiB)).hole(2 * kMiB).append(text("fLaC")).append(flac_block(0, false, 34));
    image.append(Bytes(34, 's')).append(flac_block(4, true, 2 * kMiB)).hole(2 * kMiB);
    cases.push_back({"a FLAC behind a large ID3v2 tag", image, {10 + 2 * kMiB, {{42, Bytes{0x81}}}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = plan_hidden_metadata(c.image.reader(), c.image.size);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->start, c.expected.start);
    EXPECT_EQ(patches_of(*plan), c.expected.patches);
    EXPECT_LE(c.image.largest_read, uint64_t{1} << 20);  // headers only, whatever they declare
  }
}

// A LIST chunk of `count` INFO items of two bytes each under their own keys.
Bytes info_list(int count, std::string_view type = "INFO") {
  static constexpr std::string_view kDigits =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  Bytes list = text(type);
  for (int i = 0; i < count; ++i) {
    const Bytes key = {'I', static_cast<uint8_t>(kDigits[i / 3844 % 62]),
                       static_cast<uint8_t>(kDigits[i / 62 % 62]), static_cast<uint8_t>(kDigits[i % 62])};
    const Bytes item = cat({key, le32(2), text("a"), Bytes{0}});
    list.insert(list.end(), item.begin(), item.end());
  }
  return cat({riff_header("LIST", static_cast<uint32_t>(list.size())), list});
}

// A FLAC comment block whose count states `count` comments (its body holds one).
Bytes comment_block(uint32_t count, bool last) {
  const Bytes body = cat({le32(1), text("x"), le32(count), le32(3), text("A=b")});
  return cat({flac_block(4, last, static_cast<uint32_t>(body.size())), body});
}

TEST(HiddenMetadata, EntriesAreCountedAndZeroTailsCut) {
  struct Case {
    const char* what;
    SparseImage image;
    std::vector<std::pair<uint64_t, Bytes>> patches;
    uint64_t end;  // 0: the whole file is shown
  };
  const uint64_t list_at = wav_start().size();
  std::vector<Case> cases;
  {
    SparseImage image;  // FFmpeg's tag store grows with the square of the items: past the limit, hidden
    image.append(wav_start()).append(info_list(4097)).append(riff_header("data", 4)).append(Bytes(4, 1));
    cases.push_back({"a LIST/INFO of 4,097 items in 41 KB", image, {{list_at, kJunk}}, 0});
  }
  {
    SparseImage image;
    image.append(wav_start()).append(info_list(4096)).append(riff_header("data", 4)).append(Bytes(4, 1));
    cases.push_back({"a LIST/INFO of 4,096 items", image, {}, 0});
  }
  {
    SparseImage image;  // the items of every list count towards the file's
    const Bytes first = info_list(3000);
    image.append(wav_start()).append(first).append(info_list(1097)).append(riff_header("data", 4));
    image.append(Bytes(4, 1));
    cases.push_back({"two INFO lists past the file's count", image, {{list_at + first.size(), kJunk}}, 0});
  }
  {
    SparseImage image;  // a list FFmpeg does not store item by item is one entry
    image.append(wav_start())
        .append(info_list(5000, "adtl"))
        .append(riff_header("data", 4))
        .append(Bytes(4, 1));
    cases.push_back({"an adtl list of 5,000 chunks", image, {}, 0});
  }
  {
    SparseImage image;
    image.append(text("fLaC")).append(flac_block(0, false, 34)).append(Bytes(34, 's'));
    image.append(comment_block(5000, true)).append(Bytes{0xFF, 0xF8, 1});
    cases.push_back({"a FLAC comment block stating 5,000 comments", image, {{42, Bytes{0x81}}}, 0});
  }
  {
    SparseImage image;  // a download that stopped: the zeros past the last chunk are not shown
    image.append(wav_start()).append(riff_header("data", 4)).append(Bytes(4, 1)).hole(64 * kMiB);
    cases.push_back({"a WAV with a 64 MiB zero tail", image, {}, list_at + 12});
  }
  {
    SparseImage image;
    image.append(text("fLaC")).append(flac_block(0, true, 34)).append(Bytes(34, 's'));
    image.append(Bytes{0xFF, 0xF8, 7, 0}).hole(70'000'000);
    cases.push_back({"a FLAC with a 70 MB zero tail", image, {}, 42 + 3});
  }
  {
    SparseImage image;
    image.append(Bytes{0xFF, 0xFB, 0x90, 0x44, 9}).hole(3 * kMiB);
    cases.push_back({"an MP3 with a 3 MiB zero tail", image, {}, 5});
  }
  {
    SparseImage image;  // short runs of zeros are FFmpeg's to read
    image.append(Bytes{0xFF, 0xFB, 0x90, 0x44, 9}).hole(kMiB - 1);
    cases.push_back({"an MP3 with zeros short of a MiB", image, {}, 0});
  }
  {
    SparseImage image;  // zeros that do not end the file stay
    image.append(Bytes{0xFF, 0xFB, 0x90, 0x44, 9}).hole(3 * kMiB).append(text("TAG"));
    cases.push_back({"an MP3 with zeros before its tag", image, {}, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = plan_hidden_metadata(c.image.reader(), c.image.size);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(patches_of(*plan), c.patches);
    EXPECT_EQ(plan->end, c.end == 0 ? c.image.size : c.end);
    EXPECT_LE(c.image.largest_read, uint64_t{1} << 20);
  }
}

TEST(HiddenMetadata, PatchesApplyToEveryReadThatCoversThem) {
  HiddenMetadata plan{0, 0, {{6, {'J', 'U', 'N', 'K'}, 4}, {20, {0x81}, 1}}};
  const Bytes file = text("0123456789abcdefghijklmnop");
  for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, file.size()}) {
    Bytes shown;
    for (size_t at = 0; at < file.size(); at += piece) {
      Bytes part(file.begin() + at, file.begin() + std::min(file.size(), at + piece));
      plan.apply(at, part);
      shown.insert(shown.end(), part.begin(), part.end());
    }
    Bytes expected = file;
    std::memcpy(expected.data() + 6, "JUNK", 4);
    expected[20] = 0x81;
    EXPECT_EQ(shown, expected) << piece;
  }
}

}  // namespace
}  // namespace velmara::codecs

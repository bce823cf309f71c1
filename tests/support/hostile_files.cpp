/*
 * Builds audio files that are small on disk but claim hundreds of megabytes or a great many items,
 * for decoder tests. make_hostile_files() makes one second of noise, has the flac and ffmpeg
 * command-line tools encode it, and passes the encoded bytes to writers that enlarge one part of
 * the container. Where that part is zeros, SparseWriter leaves a hole instead of writing it, so
 * sizes and checksums in the headers must be computed as if the zeros were there.
 * HostileFiles::all() pairs the finished paths with the outcome a test should see.
 */
#include "support/hostile_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "support/audio_files.h"

namespace velmara::test_support {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kZeroTail = 700'000'000;
// Used for 32-bit atom sizes in the M4A, so it has to stay below 4 GiB with the headers added;
// write_cover_m4a() throws otherwise.
constexpr uint64_t kHugeItem = 1'900'000'000;
constexpr uint64_t kOggComment = 64'000'000;
// An item takes 10 bytes (key 4, length 4, value 2), so with "INFO" the list is 1,048,514 bytes,
// just under 1 MiB.
constexpr int kInfoItems = 104'851;

// Keeps the shell from splitting or expanding the path; the path itself must hold no single quote.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Goes through the shell, so a tool that is not installed also gives a non-zero status and throws.
void run(const std::string& line) {
  if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
}

void put_be(Bytes& out, uint64_t value, int bytes) {
  // Widths over 8 are allowed, as in the 12 zero bytes of hdlr: the places above the value's 64
  // bits get 0, because shifting by 64 or more is undefined.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0);
}
void put_le(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void put_text(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// A file written piece by piece at offsets; what lies between the pieces is a hole.
class SparseWriter {
 public:
  explicit SparseWriter(const fs::path& path) : path_(path) {
    // O_TRUNC matters for the holes: old contents left in the file would show through where zeros
    // are expected.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot create " + path.string());
  }
  ~SparseWriter() { ::close(fd_); }
  void write(const Bytes& bytes) {
    // Writes at the logical end, which may lie past the file's real end after a hole. A short
    // write counts as a failure and is not resumed.
    if (!bytes.empty() && ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_)) !=
                              static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("cannot write " + path_.string());
    size_ += bytes.size();
  }
  // Only moves the logical end; the file grows with the next write() or in finish().
  void hole(uint64_t count) { size_ += count; }
  void finish() {
    // Needed when the last piece is a hole, since no write follows to stretch the file to its full
    // length.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0)
      throw std::runtime_error("cannot size " + path_.string());
  }

 private:
  fs::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// `source`'s bytes, then `tail` bytes of zeros as a hole, then `trailer`.
void write_with_zero_tail(const fs::path& path, const Bytes& source, uint64_t tail,
                          const Bytes& trailer = {}) {
  SparseWriter out(path);
  out.write(source);
  out.hole(tail);
  out.write(trailer);
  out.finish();
}

// The M4A `m4a` with one more udta atom at the end of its moov (its last atom): meta, hdlr, ilst
// and a covr whose data holds `picture` bytes of a hole, the file's end.
void write_cover_m4a(const fs::path& path, Bytes m4a, uint64_t picture) {
  uint64_t offset = 0;
  uint64_t moov = UINT64_MAX;
  // Walks the top-level atoms by their big-endian 32-bit sizes. Sizes 0 (up to the file's end) and
  // 1 (a 64-bit size follows) are below 8 and throw, which also keeps the loop from standing
  // still.
  while (offset + 8 <= m4a.size()) {
    const uint64_t size = uint64_t{m4a[offset]} << 24 | uint64_t{m4a[offset + 1]} << 16 |
                          uint64_t{m4a[offset + 2]} << 8 | m4a[offset + 3];
    if (std::memcmp(m4a.data() + offset + 4, "moov", 4) == 0) moov = offset;
    if (size < 8) throw std::runtime_error("an M4A atom the writer cannot walk");
    offset += size;
  }
  if (moov == UINT64_MAX || offset != m4a.size()) throw std::runtime_error("the M4A's moov is not last");
  // Sizes are worked out from the innermost atom outwards, because each header counts all it
  // encloses. With a picture of 1,900,000,000 bytes, data is 1,900,000,016, covr 1,900,000,024,
  // ilst 1,900,000,032, meta 1,900,000,077 and udta 1,900,000,085.
  const uint64_t data = 16 + picture;
  const uint64_t covr = 8 + data;
  const uint64_t ilst = 8 + covr;
  // Header 8, zeros 8, "mdir" 4, zeros 12 and one last zero byte make 33; the pushes below must
  // add up to the same.
  const uint64_t hdlr = 33;
  // meta has 12 bytes of its own rather than 8, as four bytes of version and flags follow its
  // name.
  const uint64_t meta = 12 + hdlr + ilst;
  const uint64_t udta = 8 + meta;
  Bytes head;
  put_be(head, udta, 4), put_text(head, "udta");
  put_be(head, meta, 4), put_text(head, "meta"), put_be(head, 0, 4);
  put_be(head, hdlr, 4), put_text(head, "hdlr"), put_be(head, 0, 8), put_text(head, "mdir"),
      put_be(head, 0, 12);
  head.push_back(0);
  put_be(head, ilst, 4), put_text(head, "ilst");
  put_be(head, covr, 4), put_text(head, "covr");
  put_be(head, data, 4), put_text(head, "data"), put_be(head, 13, 4), put_be(head, 0, 4);
  // The new udta goes to the file's end, so moov has to grow by its size to enclose it. With moov
  // last, the audio data before it does not move and the sample offsets stored in moov stay right.
  const uint64_t moov_size = (uint64_t{m4a[moov]} << 24 | uint64_t{m4a[moov + 1]} << 16 |
                              uint64_t{m4a[moov + 2]} << 8 | m4a[moov + 3]) +
                             udta;
  if (moov_size > UINT32_MAX) throw std::runtime_error("the moov would not fit");
  for (int i = 0; i < 4; ++i) m4a[moov + i] = static_cast<uint8_t>(moov_size >> (8 * (3 - i)));
  SparseWriter out(path);
  out.write(m4a);
  out.write(head);
  out.hole(picture);
  out.finish();
}

// A CAF of big-endian 16-bit stereo PCM at 48 kHz: desc, a kuki chunk of `cookie` bytes (a hole),
// then the data chunk with `samples`.
void write_cookie_caf(const fs::path& path, const Bytes& samples, uint64_t cookie) {
  Bytes head;
  put_text(head, "caff"), put_be(head, 1, 2), put_be(head, 0, 2);
  // CAF chunk sizes are 8 bytes wide and leave out the 12-byte chunk header; the 32 here is the
  // rate (8) and six 4-byte fields.
  put_text(head, "desc"), put_be(head, 32, 8);
  uint64_t rate_bits;
  const double rate = 48000;
  // CAF stores the rate as a big-endian double, so its bits are copied into an integer that
  // put_be() can order.
  std::memcpy(&rate_bits, &rate, sizeof rate);
  put_be(head, rate_bits, 8), put_text(head, "lpcm"), put_be(head, 0, 4);
  // Bytes per packet, frames per packet, channels and bits per sample: 2 channels of 16 bits make
  // 4 bytes. The zero flags before them mean big-endian integers, so `samples` must come in that
  // order.
  put_be(head, 4, 4), put_be(head, 1, 4), put_be(head, 2, 4), put_be(head, 16, 4);
  put_text(head, "kuki"), put_be(head, cookie, 8);
  Bytes data;
  // The chunk's size includes the 4-byte edit count that stands before the samples.
  put_text(data, "data"), put_be(data, 4 + samples.size(), 8), put_be(data, 0, 4);
  data.insert(data.end(), samples.begin(), samples.end());
  SparseWriter out(path);
  out.write(head);
  out.hole(cookie);
  out.write(data);
  out.finish();
}

// Ogg's CRC-32 takes the highest bit first, starts at 0 and has no final inversion, so the common
// zlib CRC-32 gives other values. The table is built on the first call.
uint32_t ogg_crc(const uint8_t* bytes, size_t count, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int j = 0; j < 8; ++j) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  for (size_t i = 0; i < count; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ bytes[i]) & 0xFF];
  return crc;
}

// A page without its sequence number and CRC, which page_bytes() supplies anew because inserted
// pages change both. `segments` holds the lacing values, whose sum must equal the size of `body`.
struct OggPage {
  uint8_t flags = 0;
  uint64_t granule = 0;
  uint32_t serial = 0;
  Bytes segments;
  Bytes body;
};

// The page's bytes with its sequence number and CRC.
Bytes page_bytes(const OggPage& page, uint32_t sequence) {
  Bytes out;
  put_text(out, "OggS");
  out.push_back(0);
  out.push_back(page.flags);
  // The last four bytes are the CRC field at offset 22; it must be zero while the checksum is
  // taken and is filled in afterwards.
  put_le(out, page.granule, 8), put_le(out, page.serial, 4), put_le(out, sequence, 4), put_le(out, 0, 4);
  // The count has one byte, so a page can have at most 255 segments.
  out.push_back(static_cast<uint8_t>(page.segments.size()));
  out.insert(out.end(), page.segments.begin(), page.segments.end());
  out.insert(out.end(), page.body.begin(), page.body.end());
  const uint32_t crc = ogg_crc(out.data(), out.size());
  for (int i = 0; i < 4; ++i) out[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return out;
}

// Splits a file of whole pages, stopping at the first place that lacks "OggS" or a full 27-byte
// header.
std::vector<OggPage> ogg_pages(const Bytes& file) {
  std::vector<OggPage> pages;
  size_t at = 0;
  while (at + 27 <= file.size() && std::memcmp(file.data() + at, "OggS", 4) == 0) {
    OggPage page;
    page.flags = file[at + 5];
    // Little-endian fields are read from their highest byte down, each step shifting the earlier
    // ones up.
    for (int i = 7; i >= 0; --i) page.granule = page.granule << 8 | file[at + 6 + i];
    for (int i = 3; i >= 0; --i) page.serial = page.serial << 8 | file[at + 14 + i];
    const size_t count = file[at + 26];
    page.segments.assign(file.begin() + at + 27, file.begin() + at + 27 + count);
    size_t body = 0;
    for (uint8_t lace : page.segments) body += lace;
    const size_t start = at + 27 + count;
    page.body.assign(file.begin() + start, file.begin() + start + body);
    pages.push_back(std::move(page));
    at = start + body;
  }
  return pages;
}

// The Vorbis Ogg `ogg` with its comment header replaced by one comment of `size` bytes (zeros
// behind "A="), its pages holes where their bodies are zeros.
void write_comment_ogg(const fs::path& path, const Bytes& ogg, uint64_t size) {
  std::vector<OggPage> pages = ogg_pages(ogg);
  // The first page holds the identification header; the next pages up to the first whose granule
  // is past 0 hold the comment and setup headers, which end on a page's end.
  Bytes headers;
  size_t audio = 1;
  for (; audio < pages.size() && pages[audio].granule == 0; ++audio)
    headers.insert(headers.end(), pages[audio].body.begin(), pages[audio].body.end());
  // Despite its name, this is the length of the vendor string: it follows the packet's type byte
  // and "vorbis", 7 bytes in all.
  const uint64_t comment_length = uint64_t{headers[7]} | uint64_t{headers[8]} << 8 |
                                  uint64_t{headers[9]} << 16 | uint64_t{headers[10]} << 24;
  // The old comment packet: vendor, comments, framing; its end is found by walking it.
  size_t at = 7 + 4 + comment_length;
  uint32_t comments = headers[at] | headers[at + 1] << 8 | headers[at + 2] << 16 | headers[at + 3] << 24;
  at += 4;
  for (uint32_t i = 0; i < comments; ++i) {
    const uint32_t length =
        headers[at] | headers[at + 1] << 8 | headers[at + 2] << 16 | headers[at + 3] << 24;
    at += 4 + length;
  }
  // The 1 skips the old comment packet's framing byte; what remains is the setup packet, kept
  // unchanged because the audio cannot be decoded without it.
  const Bytes setup(headers.begin() + static_cast<long>(at + 1), headers.end());
  Bytes comment_head = {3, 'v', 'o', 'r', 'b', 'i', 's'};
  put_le(comment_head, 1, 4), put_text(comment_head, "x"), put_le(comment_head, 1, 4);
  put_le(comment_head, size, 4), put_text(comment_head, "A=");
  // `size` counts the "A=" that comment_head already holds, hence the minus 2. For 64,000,000 that
  // is 22 + 63,999,998 + 1 = 64,000,021 bytes.
  const uint64_t comment_packet = comment_head.size() + (size - 2) + 1;  // and the framing bit

  SparseWriter out(path);
  uint32_t sequence = 0;
  out.write(page_bytes(pages[0], sequence++));
  const uint32_t serial = pages[0].serial;
  // The comment and setup packets, laced over pages of up to 255 segments.
  struct Packet {
    uint64_t size;
    // Gives the byte at an index, so the 64 MB packet is produced a page at a time and never held
    // whole.
    std::function<uint8_t(uint64_t)> byte;
  };
  const std::vector<Packet> packets = {
      {comment_packet,
       [&](uint64_t i) -> uint8_t {
         if (i < comment_head.size()) return comment_head[i];
         return i + 1 == comment_packet ? 1 : 0;
       }},
      {setup.size(), [&](uint64_t i) { return setup[i]; }},
  };
  bool continued = false;
  for (const Packet& packet : packets) {
    uint64_t done = 0;
    bool ended = false;
    // Each packet starts on a page of its own, and the setup packet's last page ends with it, so
    // the audio pages can follow untouched.
    while (!ended) {
      OggPage page;
      page.serial = serial;
      page.flags = continued ? 1 : 0;
      page.granule = 0;
      while (page.segments.size() < 255 && !ended) {
        // A lace of 255 means the packet goes on and a smaller one ends it, so a packet whose
        // length is a multiple of 255 needs a final lace of 0. The comment's 64,000,021 bytes give
        // 250,980 full laces and one of 121, spread over 985 pages.
        const uint64_t lace = std::min<uint64_t>(255, packet.size - done);
        page.segments.push_back(static_cast<uint8_t>(lace));
        for (uint64_t i = 0; i < lace; ++i) page.body.push_back(packet.byte(done + i));
        done += lace;
        ended = lace < 255;
      }
      continued = !ended;
      // All ones is Ogg's mark for a page on which no packet ends.
      if (!ended) page.granule = UINT64_MAX;
      // The CRC is taken over the full body, zeros included, so it still matches when the body is
      // left as a hole and read back.
      Bytes bytes = page_bytes(page, sequence++);
      const size_t head = 27 + page.segments.size();
      const bool zeros = std::all_of(page.body.begin(), page.body.end(), [](uint8_t b) { return b == 0; });
      if (zeros) {
        out.write(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(head)));
        out.hole(page.body.size());
      } else {
        out.write(bytes);
      }
    }
  }
  // The audio pages keep their granules, flags and serial but are numbered on from the new header
  // pages, which also changes their CRCs.
  for (size_t i = audio; i < pages.size(); ++i) out.write(page_bytes(pages[i], sequence++));
  out.finish();
}

// One second of 48 kHz stereo noise behind a LIST/INFO chunk of `count` items of two bytes, each
// under its own four-character key.
Bytes info_items_wav(const Bytes& samples, int count) {
  Bytes list;
  put_text(list, "INFO");
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < count; ++i) {
    list.push_back('I');
    // Writes `i` as three base-62 digits: 0 gives "I000" and 104,850 gives "IRH8". Keys stay
    // distinct up to 238,328 items, so no item replaces another under the same key.
    list.push_back(static_cast<uint8_t>(kDigits[i / (62 * 62) % 62]));
    list.push_back(static_cast<uint8_t>(kDigits[i / 62 % 62]));
    list.push_back(static_cast<uint8_t>(kDigits[i % 62]));
    // The value is "a" and its terminating zero; being even in length, it needs no RIFF padding
    // byte.
    put_le(list, 2, 4);
    list.push_back('a');
    list.push_back(0);
  }
  return riff_image({{"fmt ", wav_fmt(1, 2, 48000, 16)}, {"LIST", list}, {"data", samples}});
}

// A generator with a fixed start, so each run makes the same files. The upper 16 bits of the state
// are centred on 0 and halved, giving -16384 to 16383; the first sample is -8560.
std::vector<int16_t> noise(std::size_t count) {
  std::vector<int16_t> samples(count);
  uint32_t state = 7;
  for (auto& sample : samples) {
    state = state * 1664525u + 1013904223u;
    sample = static_cast<int16_t>((static_cast<int32_t>(state >> 16) - 32768) / 2);
  }
  return samples;
}

}  // namespace

// The expected text for the M4A contains the file name chosen in make_hostile_files(), so the two
// have to change together.
std::vector<HostileFile> HostileFiles::all() const {
  return {
      {"a FLAC with a 700 MB zero tail", flac_zero_tail, HostileFile::decodes, ""},
      {"a FLAC with a 700 MB zero tail and a tag", flac_zero_tail_tag, HostileFile::bounded, ""},
      {"an MP3 with a 700 MB zero tail", mp3_zero_tail, HostileFile::decodes, ""},
      {"an M4A with a 1.9 GB covr atom", m4a_cover, HostileFile::lost,
       "cover.m4a could not be decoded (out of memory)"},
      // FFmpeg's CAF reader gives its own error once the cookie's memory is refused.
      {"a CAF with a 1.9 GB kuki chunk", caf_cookie, HostileFile::fails,
       "unrecognized format: Invalid data found when processing input"},
      {"an Ogg with a 64 MB comment", ogg_comment, HostileFile::decodes, ""},
      {"a WAV with 104,851 LIST/INFO items", wav_info_items, HostileFile::decodes, ""},
      {"a plain MP3", plain_mp3, HostileFile::decodes, ""},
  };
}

// Needs flac and an ffmpeg with libmp3lame and libvorbis on the path. A failure throws midway and
// leaves the files written so far. plain.wav feeds all the encoders and is therefore removed last.
HostileFiles make_hostile_files(const fs::path& folder) {
  HostileFiles files;
  // 96,000 interleaved samples are 48,000 stereo frames, one second.
  const std::vector<int16_t> second = noise(2 * 48000);
  const fs::path plain = folder / "plain.wav";
  write_file(plain, riff_image({{"fmt ", wav_fmt(1, 2, 48000, 16)}, {"data", pcm16(second)}}));

  const fs::path flac = folder / "plain.flac";
  // Without -f, flac refuses to overwrite, so a plain.flac already in the folder makes this throw;
  // the ffmpeg calls pass -y.
  run(fmt::format("flac -s -o {} {}", quoted(flac), quoted(plain)));
  files.flac_zero_tail = folder / "zero_tail.flac";
  write_with_zero_tail(files.flac_zero_tail, read_file(flac), kZeroTail);
  // An ID3v1 tag is the file's last 128 bytes, starting with "TAG", so it has to go in as the
  // trailer behind the zeros.
  Bytes tag = {'T', 'A', 'G'};
  tag.resize(128, ' ');
  files.flac_zero_tail_tag = folder / "zero_tail_tag.flac";
  write_with_zero_tail(files.flac_zero_tail_tag, read_file(flac), kZeroTail, tag);
  fs::remove(flac);

  files.plain_mp3 = folder / "plain.mp3";
  run(fmt::format("ffmpeg -nostdin -v error -y -i {} -c:a libmp3lame -b:a 128k -id3v2_version 0 {}",
                  quoted(plain), quoted(files.plain_mp3)));
  files.mp3_zero_tail = folder / "zero_tail.mp3";
  write_with_zero_tail(files.mp3_zero_tail, read_file(files.plain_mp3), kZeroTail);

  const fs::path m4a = folder / "plain.m4a";
  // By default ffmpeg writes moov after the audio data, the layout write_cover_m4a() needs.
  run(fmt::format("ffmpeg -nostdin -v error -y -i {} -c:a aac -b:a 128k {}", quoted(plain), quoted(m4a)));
  files.m4a_cover = folder / "cover.m4a";
  write_cover_m4a(files.m4a_cover, read_file(m4a), kHugeItem);
  fs::remove(m4a);

  files.caf_cookie = folder / "cookie.caf";
  write_cookie_caf(files.caf_cookie, pcm16(second, true), kHugeItem);

  const fs::path ogg = folder / "plain.ogg";
  run(fmt::format("ffmpeg -nostdin -v error -y -i {} -c:a libvorbis {}", quoted(plain), quoted(ogg)));
  files.ogg_comment = folder / "comment.ogg";
  write_comment_ogg(files.ogg_comment, read_file(ogg), kOggComment);
  fs::remove(ogg);

  files.wav_info_items = folder / "info_items.wav";
  write_file(files.wav_info_items, info_items_wav(pcm16(second), kInfoItems));
  fs::remove(plain);
  return files;
}

}  // namespace velmara::test_support

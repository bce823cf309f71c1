/*
 * Walks the chunks of a big- or little-endian form file, with a FormSpec supplying the ids, byte
 * order and error texts. Reading collects metadata bodies on both sides of the audio chunk through
 * a caller's handler. Writing first lists the chunks up to the audio, then either overwrites the
 * gap before the audio or rebuilds everything behind it, so the audio itself never moves. Both
 * directions step from one chunk to the next with Header::end(), and a write sets the container's
 * size field last, once the chunks are in place.
 */
#include "audio/codecs/form_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "audio/codecs/file_image.h"

namespace velmara::codecs {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

bool contains(std::span<const ChunkId> ids, const ChunkId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Bytes 4 to 7, the container's size, are not compared, so a wrong size there does not reject the
// file. Fewer than 12 bytes never match.
bool header_is(std::span<const uint8_t> bytes, const FormSpec& spec) {
  return bytes.size() >= 12 && std::equal(spec.form_id.begin(), spec.form_id.end(), bytes.begin()) &&
         std::equal(spec.form_type.begin(), spec.form_type.end(), bytes.begin() + 8);
}

struct Header {
  ChunkId id;
  uint64_t offset;  // of the header
  uint64_t size;
  uint64_t body() const { return offset + 8; }
  // A body of odd length is followed by a pad byte that its size leaves out: a header at 12 with
  // size 5 has its body at 20 and ends at 26. The sums are in 64 bits, so a 32-bit size near its
  // maximum cannot wrap the offset back.
  uint64_t end() const { return offset + 8 + size + (size & 1); }
};

// The header in the 8 bytes `at` of `bytes`, which stands at `offset` in the file.
Header header_from(std::span<const uint8_t> bytes, size_t at, uint64_t offset, bool big_endian) {
  Header header{};
  std::memcpy(header.id.data(), bytes.data() + at, 4);
  header.offset = offset;
  header.size = read_u32(bytes, at + 4, big_endian);
  return header;
}

// Only the eight header bytes must lie within `bytes`; the body may run past them, so callers have
// to bound it.
std::optional<Header> header_at(std::span<const uint8_t> bytes, uint64_t offset, bool big_endian) {
  if (offset + 8 > bytes.size()) return std::nullopt;
  return header_from(bytes, static_cast<size_t>(offset), offset, big_endian);
}

// Up to `count` bytes at `offset`; fewer where the file ends.
Result<std::vector<uint8_t>> read_at(int fd, uint64_t offset, size_t count) {
  std::vector<uint8_t> bytes(count);
  auto done = pread_some(fd, offset, bytes.data(), count);
  if (!done) return tl::unexpected(done.error());
  bytes.resize(*done);
  return bytes;
}

}  // namespace

// The size field holds the unpadded length: a body of 5 bytes states 5 but adds 14 bytes to the
// block.
void append_chunk(std::vector<uint8_t>& block, ChunkId id, std::span<const uint8_t> body, bool big_endian) {
  block.insert(block.end(), id.begin(), id.end());
  put_u32(block, static_cast<uint32_t>(body.size()), big_endian);
  block.insert(block.end(), body.begin(), body.end());
  if (body.size() & 1) block.push_back(0);
}

Result<MetadataMap> read_form_metadata_file(const std::filesystem::path& path, const FormSpec& spec,
                                            const ChunkHandler& handle) {
  // Chunk headers and the bodies handed on are read by offset; the audio is never read.
  auto ranges = FileRanges::open(path);
  if (!ranges) return tl::unexpected(ranges.error());
  const uint64_t size = ranges->size();
  // Asking for no more than the file holds makes a file under 12 bytes fail as not being the form,
  // not as a failed read.
  auto head = ranges->read(0, static_cast<size_t>(std::min<uint64_t>(size, 12)));
  if (!head) return tl::unexpected(head.error());
  if (!header_is(*head, spec)) return fail_text(std::string(spec.not_form_error));
  // The header at `offset`, or past a run of zero headers the first one after it, as long as its
  // eight bytes end by `end`.
  auto header_at_offset = [&](uint64_t offset, uint64_t end) -> Result<std::optional<Header>> {
    if (offset + 8 > end) return std::nullopt;
    auto bytes = ranges->read(offset, 8);
    if (!bytes) return tl::unexpected(bytes.error());
    if (is_zero_header(*bytes)) {
      auto next = skip_zero_headers(offset, end, exact_reader(*ranges));
      if (!next) return tl::unexpected(next.error());
      if (*next + 8 > end) return std::nullopt;
      // The header returned carries this later offset, so the walk goes on from the real chunk and
      // not from the zeros before it.
      offset = *next;
      bytes = ranges->read(offset, 8);
      if (!bytes) return tl::unexpected(bytes.error());
    }
    return header_from(*bytes, 0, offset, spec.big_endian);
  };
  MetadataMap map;
  auto visit = [&](const Header& header) -> Result<void> {
    // A chunk passed over here is no error; the walk still steps over it by its stated size.
    if (!contains(spec.known_ids, header.id) || header.size > kMaxMetadataBody) return {};
    if (header.body() + header.size > size) return {};  // a body that cannot be read is passed over
    auto body = ranges->read(header.body(), static_cast<size_t>(header.size));
    if (!body) return tl::unexpected(body.error());
    handle(map, header.id, *body);
    return {};
  };
  // Bounds the search for the audio chunk. If none starts within it, the result is whatever
  // metadata was found up to there.
  uint64_t limit = std::min<uint64_t>(size, kMiB);
  uint64_t offset = 12;
  std::optional<Header> audio;
  while (offset < limit) {
    auto header =
        header_at_offset(offset, std::min(size, limit + 7));  // only headers that start before limit
    if (!header) return tl::unexpected(header.error());
    if (!*header) break;
    if ((*header)->id == spec.audio_chunk) {
      audio = *header;
      break;
    }
    if (auto visited = visit(**header); !visited) return tl::unexpected(visited.error());
    offset = (*header)->end();
  }
  if (!audio) return map;
  // Chunks after the audio (where rewrites put theirs), whatever the file's size: walked from the
  // end of the audio chunk, headers only.
  for (offset = audio->end();;) {
    auto header = header_at_offset(offset, size);
    if (!header) return tl::unexpected(header.error());
    if (!*header) break;
    if (auto visited = visit(**header); !visited) return tl::unexpected(visited.error());
    offset = (*header)->end();
  }
  return map;
}

Result<void> write_form_metadata(const std::filesystem::path& path, const FormSpec& spec,
                                 const std::vector<uint8_t>& block) {
  // O_NONBLOCK keeps the open from waiting on a special file, which the next test then turns away.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail_text(os_error_text(errno));
  if (!is_regular_file(fd.get())) return fail_text(kNotRegularFile);
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0) return fail_text(os_error_text(errno));
  // Setting the length the file already has changes no content, but shows before anything is
  // written whether the file can be resized.
  if (::ftruncate(fd.get(), facts.st_size) != 0)
    return fail_text(
        fmt::format(fmt::runtime(spec.no_write_permission), path.string(), os_error_text(errno)));
  uint64_t file_size = static_cast<uint64_t>(facts.st_size);

  auto head = read_at(fd.get(), 0, 12);
  if (!head) return tl::unexpected(head.error());
  if (!header_is(*head, spec)) return fail_text(std::string(spec.invalid_form_error));

  auto header_in_file = [&](uint64_t offset) -> Result<std::optional<Header>> {
    auto bytes = read_at(fd.get(), offset, 8);
    if (!bytes) return tl::unexpected(bytes.error());
    if (bytes->size() < 8) return std::nullopt;
    return header_from(*bytes, 0, offset, spec.big_endian);
  };

  std::vector<Header> chunks;
  std::optional<Header> audio;
  // Stops at the audio chunk, so `chunks` holds only what comes before it and the audio itself. A
  // format chunk placed after the audio therefore counts as missing.
  for (uint64_t offset = 12; !audio;) {
    auto header = header_in_file(offset);
    if (!header) return tl::unexpected(header.error());
    if (!*header) break;
    chunks.push_back(**header);
    if ((*header)->id == spec.audio_chunk) audio = *header;
    offset = (*header)->end();
  }
  if (!audio) return fail_text(std::string(spec.no_audio_error));
  auto format =
      std::find_if(chunks.begin(), chunks.end(), [&](const Header& h) { return h.id == spec.format_chunk; });
  if (format == chunks.end()) return fail_text(std::string(spec.no_format_error));
  // From here on the whole audio body is known to be in the file, so audio->end() can pass the
  // file's end by one pad byte at most.
  if (audio->body() + audio->size > file_size) return fail_short_read();

  // The size at byte 4 leaves out the first 8 bytes of the file: a length of 1000 is stored as
  // 992.
  auto write_size = [&](uint64_t length) {
    std::vector<uint8_t> size;
    put_u32(size, static_cast<uint32_t>(length - 8), spec.big_endian);
    return pwrite_all(fd.get(), size, 4);
  };

  // In place, when the gap between the format and audio chunks is exactly the size of the block
  // and holds nothing but chunks this writer replaces.
  uint64_t gap_start = format->end();
  // The 8 is the audio chunk's own header. With a format chunk ending at 36 and the audio header
  // at 100, only a block of 64 bytes fits, since 36 + 64 + 8 = 108.
  if (gap_start + block.size() + 8 == audio->body()) {
    bool only_owned = std::all_of(chunks.begin(), chunks.end(), [&](const Header& h) {
      // Chunks that start before the gap, and the audio chunk itself, are not overwritten, so
      // their ids do not matter.
      return h.offset < gap_start || h.offset >= audio->offset || contains(spec.owned_ids, h.id);
    });
    if (only_owned)
      return pwrite_all(fd.get(), block, gap_start).and_then([&] { return write_size(file_size); });
  }

  // After the audio chunk: the chunks that follow it, minus the owned ones, then the block.
  uint64_t tail_start = audio->end();
  std::vector<uint8_t> tail;
  if (tail_start > file_size) tail.push_back(0);  // the audio chunk's missing pad byte
  if (tail_start < file_size) {
    // The rest is read into memory before any write, because the new tail goes over the same
    // bytes.
    auto rest = read_at(fd.get(), tail_start, static_cast<size_t>(file_size - tail_start));
    if (!rest) return tl::unexpected(rest.error());
    std::span<const uint8_t> bytes(*rest);
    for (uint64_t offset = 0;;) {
      auto header = header_at(bytes, offset, spec.big_endian);
      if (!header) break;
      offset = header->end();
      if (contains(spec.owned_ids, header->id)) continue;
      // A last chunk cut off by the file's end is kept with the bytes it has, and append_chunk
      // states that length: one that claims 100 with 60 left is written as 60. header_at has made
      // sure the body does not start past the end, so the subtraction cannot wrap.
      uint64_t available = std::min<uint64_t>(header->size, bytes.size() - header->body());
      append_chunk(tail, header->id,
                   bytes.subspan(static_cast<size_t>(header->body()), static_cast<size_t>(available)),
                   spec.big_endian);
    }
  }
  tail.insert(tail.end(), block.begin(), block.end());
  // When the pad byte is missing, tail_start is one past the file's end; writing from the end
  // itself puts the zero pushed above in its place.
  uint64_t write_at = std::min(tail_start, file_size);
  uint64_t length = write_at + tail.size();
  return pwrite_all(fd.get(), tail, write_at)
      .and_then([&]() -> Result<void> {
        // Dropping owned chunks can leave the new tail shorter than the old one, and the old bytes
        // behind it must go. A failed write or truncation skips the size update that follows.
        if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return fail_text(os_error_text(errno));
        return {};
      })
      .and_then([&] { return write_size(length); });
}

}  // namespace velmara::codecs

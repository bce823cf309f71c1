// Shared steps of the rewriting jobs: extension, rate check, chunk lists by position, the form
// writer in pieces and the FLAC blocks a re-encode carries over.
#include "audio/rewrite/rewriting.h"

#include <algorithm>
#include <array>
#include <memory>

#include "audio/codecs/file_image.h"
#include "audio/codecs/flac_blocks.h"
#include "audio/codecs/flac_codec.h"
#include "audio/codecs/hidden_metadata.h"
#include "audio/codecs/staging.h"
#include "audio/codecs/text.h"
#include "text/lower_case.h"

namespace velmara::rewrite {

// Picks a file's format by its extension and lets a job change a file without holding its audio.
// read_wave_spans and read_aiff_spans check the form header, walk the chunk headers and load the
// format chunk; wave_sound and aiff_sound then turn the audio chunk into a sample position and a
// frame count. The job builds a FormChunk per chunk, and write_form_pieces calls each body once
// that chunk's header is out, so copied bodies read the source during the write and need it alive
// until then. FLAC goes another way: carried_flac_blocks walks the metadata chain and keeps
// positions of the blocks it copies.
std::string lower_extension(const std::filesystem::path& path) {
  std::string extension = text::lower_ascii(text::utf8_lossy(path.extension().native()));
  // extension() keeps the dot, so "Take.WAV" gives ".wav" here and "wav" below; a path without an
  // extension gives an empty string, which rewrite_format matches to nothing.
  if (!extension.empty()) extension.erase(0, 1);
  return extension;
}

std::optional<RewriteFormat> rewrite_format(const std::filesystem::path& path) {
  const std::string extension = lower_extension(path);
  if (extension == "wav") return RewriteFormat::Wav;
  if (extension == "aif" || extension == "aiff") return RewriteFormat::Aiff;
  if (extension == "flac") return RewriteFormat::Flac;
  return std::nullopt;
}

bool trim_supported(const std::filesystem::path& path) {
  return rewrite_format(path).has_value();
}

Result<void> check_sample_rate(uint32_t rate) {
  if (rate == 0) return fail_text("Unsupported sample rate 0 Hz");
  return {};
}

namespace {

constexpr uint64_t kMaxRewrittenChunk = uint64_t{16} << 20;
// Bounds both the form chunk list and the FLAC block walk, whose length would otherwise depend on
// how many empty chunks a file holds.
constexpr size_t kMaxChunks = size_t{1} << 16;
constexpr uint64_t kPieceBytes = uint64_t{1} << 20;

// The chunk headers after the 12-byte form header, as parse_chunks walks them.
Result<std::vector<ChunkSpan>> read_spans(const codecs::ByteSource& file, bool big_endian) {
  std::vector<ChunkSpan> chunks;
  const uint64_t size = file.size();
  // 12 bytes of form header and 8 of one chunk header: a smaller file gives an empty list, which
  // with_format reports as a missing format chunk.
  if (size < 20) return chunks;
  uint64_t offset = 12;
  std::array<uint8_t, 8> header{};
  while (offset + 8 <= size) {
    // Tested before the push, so exactly 65536 chunks pass and the error needs one more header.
    if (chunks.size() == kMaxChunks) return fail("More than {} chunks in the file", kMaxChunks);
    if (auto read = file.read_exact(offset, header.data(), header.size()); !read)
      return tl::unexpected(read.error());
    ChunkSpan chunk;
    std::copy_n(header.begin(), 4, chunk.id.begin());
    const uint64_t length = codecs::read_u32(header, 4, big_endian);
    chunk.offset = offset + 8;
    // In a 100-byte file a first chunk declaring 200 bytes has its body at 20 and is cut to 80.
    chunk.size = std::min<uint64_t>(length, size - chunk.offset);
    chunks.push_back(chunk);
    // Steps by the declared length, not the cut one, plus the pad byte of an odd body: a body at
    // 20 with length 5 puts the next header at 26. After a truncated chunk the offset lies past
    // the end and the loop stops.
    offset = chunk.offset + length + (length & 1);
  }
  return chunks;
}

Result<std::array<uint8_t, 12>> form_header(const codecs::ByteSource& file) {
  std::array<uint8_t, 12> header{};
  // No error here: the callers test the size again and answer with their own format error.
  if (file.size() < 12) return header;
  if (auto read = file.read_exact(0, header.data(), header.size()); !read)
    return tl::unexpected(read.error());
  return header;
}

Result<ChunkSpans> with_format(const codecs::ByteSource& file, bool big_endian, codecs::ChunkId format_id,
                               codecs::ChunkId form_type, const char* missing) {
  auto chunks = read_spans(file, big_endian);
  if (!chunks) return tl::unexpected(chunks.error());
  ChunkSpans out;
  out.chunks = std::move(*chunks);
  out.form_type = form_type;
  // Looked up after the list has moved into `out`. The pointer goes into the vector's buffer,
  // which moving a ChunkSpans keeps; a copy would still point into the old list.
  out.format = first_span(out.chunks, format_id);
  if (!out.format) return fail_text(missing);
  auto body = read_chunk_body(file, *out.format);
  if (!body) return tl::unexpected(body.error());
  out.format_body = std::move(*body);
  return out;
}

// Counts what a chunk body appends, so the form's sizes are checked against what was written.
class CountingSink final : public codecs::PieceSink {
 public:
  explicit CountingSink(codecs::PieceSink& out) : out_(out) {}
  Result<void> append(std::span<const uint8_t> bytes) override {
    appended_ += bytes.size();
    return out_.append(bytes);
  }
  // Not counted: a body's size is measured by what it appends, and patching earlier bytes adds
  // nothing.
  Result<void> overwrite(uint64_t offset, std::span<const uint8_t> bytes) override {
    return out_.overwrite(offset, bytes);
  }
  uint64_t appended() const { return appended_; }

 private:
  codecs::PieceSink& out_;
  uint64_t appended_ = 0;
};

}  // namespace

Result<ChunkSpans> read_wave_spans(const codecs::ByteSource& file) {
  auto header = form_header(file);
  if (!header) return tl::unexpected(header.error());
  // Bytes 4 to 7, the form's declared length, are not looked at; the walk goes by the file's real
  // size.
  if (file.size() < 12 || codecs::as_text(std::span<const uint8_t>(*header).first(4)) != "RIFF" ||
      codecs::as_text(std::span<const uint8_t>(*header).subspan(8, 4)) != "WAVE")
    return fail_text("Not a RIFF/WAVE file");
  return with_format(file, false, codecs::chunk_id("fmt "), codecs::chunk_id("WAVE"), "Missing fmt chunk");
}

Result<ChunkSpans> read_aiff_spans(const codecs::ByteSource& file) {
  auto header = form_header(file);
  if (!header) return tl::unexpected(header.error());
  const std::span<const uint8_t> head(*header);
  if (file.size() < 12 || codecs::as_text(head.first(4)) != "FORM") return fail_text("Not an IFF FORM file");
  const std::string_view form_type = codecs::as_text(head.subspan(8, 4));
  if (form_type != "AIFF" && form_type != "AIFC") return fail_text("Not an AIFF/AIFC file");
  codecs::ChunkId type{};
  // The type is kept as found, so an AIFC file is written back as AIFC and is_aifc can pick the
  // way COMM is read.
  std::copy_n(head.begin() + 8, 4, type.begin());
  return with_format(file, true, codecs::chunk_id("COMM"), type, "Missing COMM chunk");
}

// The first match wins among duplicates. The result points into `chunks` and is good while that
// vector stays unchanged.
const ChunkSpan* first_span(const std::vector<ChunkSpan>& chunks, codecs::ChunkId id) {
  auto found = std::find_if(chunks.begin(), chunks.end(), [&](const ChunkSpan& c) { return c.id == id; });
  return found == chunks.end() ? nullptr : &*found;
}

Result<std::vector<uint8_t>> read_chunk_body(const codecs::ByteSource& file, const ChunkSpan& chunk) {
  // Tested before the buffer is allocated.
  if (chunk.size > kMaxRewrittenChunk)
    return fail("The {} chunk is too large to rewrite ({} bytes)", codecs::as_text(chunk.id), chunk.size);
  std::vector<uint8_t> body(static_cast<size_t>(chunk.size));
  if (auto read = file.read_exact(chunk.offset, body.data(), body.size()); !read)
    return tl::unexpected(read.error());
  return body;
}

SoundRegion wave_sound(const ChunkSpan& data, const codecs::RawFormat& format) {
  // A partial frame at the end is dropped: 1003 bytes of 4-byte frames give 250.
  return {&data, 0, format.frame_bytes == 0 ? 0 : data.size / format.frame_bytes};
}

Result<SoundRegion> aiff_sound(const codecs::ByteSource& file, const ChunkSpan& ssnd,
                               const codecs::RawFormat& format) {
  if (ssnd.size < 8) return fail_text("SSND chunk too small");
  std::array<uint8_t, 4> offset{};
  if (auto read = file.read_exact(ssnd.offset, offset.data(), offset.size()); !read)
    return tl::unexpected(read.error());
  // Added in 64 bits and held to the chunk's size, so the subtraction below cannot wrap. With 1008
  // bytes, offset 0 gives a header of 8 and 1000 bytes of samples; offset 5000 gives a header of
  // 1008 and no frames.
  const uint64_t header = std::min<uint64_t>(uint64_t{codecs::read_u32(offset, 0, true)} + 8, ssnd.size);
  const uint64_t whole = format.frame_bytes == 0 ? 0 : (ssnd.size - header) / format.frame_bytes;
  return SoundRegion{&ssnd, header, std::min<uint64_t>(format.declared_frames, whole)};
}

Result<void> read_in_pieces(const codecs::ByteSource& file, uint64_t offset, uint64_t count,
                            const std::function<Result<void>(std::span<const uint8_t>)>& take,
                            uint64_t unit) {
  // Rounded down to whole units: for 6-byte frames 174762 * 6 = 1048572 bytes.
  const uint64_t piece_bytes = piece_frames_for(unit) * std::max<uint64_t>(unit, 1);
  // One buffer serves all pieces, so `take` must not keep the span after it returns. A count of 0
  // calls `take` not once.
  std::vector<uint8_t> piece;
  for (uint64_t done = 0; done < count;) {
    const auto n = static_cast<size_t>(std::min(piece_bytes, count - done));
    piece.resize(n);
    if (auto read = file.read_exact(offset + done, piece.data(), n); !read) return read;
    if (auto taken = take(piece); !taken) return taken;
    done += n;
  }
  return {};
}

FormChunk bytes_chunk(codecs::ChunkId id, std::vector<uint8_t> bytes) {
  const uint64_t size = bytes.size();
  // std::function needs a copyable callable; sharing the bytes lets a FormChunk be copied without
  // copying them.
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  return {id, size, [shared](codecs::PieceSink& out, uint64_t) { return out.append(*shared); }};
}

FormChunk copied_chunk(const codecs::ByteSource& file, const ChunkSpan& chunk) {
  // The span is captured by value and the file by reference: the chunk list may go before the
  // write, the file may not.
  return {chunk.id, chunk.size, [&file, chunk](codecs::PieceSink& out, uint64_t) {
            return read_in_pieces(file, chunk.offset, chunk.size,
                                  [&](std::span<const uint8_t> piece) { return out.append(piece); });
          }};
}

Result<void> write_form_pieces(codecs::ChunkId form_id, codecs::ChunkId form_type,
                               const std::vector<FormChunk>& chunks, bool big_endian,
                               codecs::PieceSink& out) {
  uint64_t body = 0;
  // Each chunk counts its header and pad byte, so a 5-byte body adds 8 + 5 + 1 = 14; the 4 added
  // below are the form type.
  for (const FormChunk& chunk : chunks) body += 8 + chunk.size + (chunk.size & 1);
  std::vector<uint8_t> header(form_id.begin(), form_id.end());
  codecs::put_u32(header, static_cast<uint32_t>(body + 4), big_endian);
  header.insert(header.end(), form_type.begin(), form_type.end());
  CountingSink counted(out);
  // `header` collects the bytes due before the next body, and `at` is where they end in the file:
  // 12 after the form header, so the first body begins at 20.
  uint64_t at = header.size();
  for (const FormChunk& chunk : chunks) {
    header.insert(header.end(), chunk.id.begin(), chunk.id.end());
    codecs::put_u32(header, static_cast<uint32_t>(chunk.size), big_endian);
    if (auto put = out.append(header); !put) return put;
    at += 8;
    header.clear();
    const uint64_t before = counted.appended();
    if (auto written = chunk.body(counted, at); !written) return written;
    // The size is already written in the chunk's header and in the form's total, so a body of
    // another length would shift every later chunk.
    if (counted.appended() - before != chunk.size)
      return fail("The {} chunk's body took {} bytes instead of {}", codecs::as_text(chunk.id),
                  counted.appended() - before, chunk.size);
    at += chunk.size + (chunk.size & 1);
    // The pad byte goes out in front of the next chunk's header, or through the last append when
    // no chunk follows. With no chunks at all, that append writes the bare form header.
    if (chunk.size & 1) header.push_back(0);
  }
  if (header.empty()) return {};
  return out.append(header);
}

uint64_t piece_frames_for(uint64_t frame_bytes) {
  // A frame above 1 MiB still makes a piece of one frame, so loops that step by this count
  // advance; 4-byte frames give 262144.
  return frame_bytes == 0 ? 1 : std::max<uint64_t>(kPieceBytes / frame_bytes, 1);
}

Result<CarriedFlacBlocks> carried_flac_blocks(const codecs::ByteSource& source,
                                              const CueSheetChange& cuesheet) {
  const uint64_t size = source.size();
  std::array<uint8_t, 4> header{};
  if (size < 4) return fail_text("Not a valid FLAC file");
  if (auto read = source.read_exact(0, header.data(), header.size()); !read)
    return tl::unexpected(read.error());
  if (codecs::as_text(header) != "fLaC") return fail_text("Not a valid FLAC file");
  CarriedFlacBlocks carried;
  std::optional<codecs::FlacCarriedBlocks> run;
  // Closes the run of adjacent copied blocks, and does nothing when none is open.
  auto end_run = [&] {
    if (run) carried.blocks.push_back(std::move(*run));
    run.reset();
  };
  uint64_t held = 0;
  size_t count = 0;
  for (uint64_t offset = 4;;) {
    // `offset` stays at or below `size`: it starts at 4, and the length test below keeps each
    // block inside the file. So the subtraction cannot wrap.
    if (size - offset < 4) return fail_text("Truncated FLAC metadata");
    if (++count > kMaxChunks) return fail("More than {} metadata blocks in the file", kMaxChunks);
    if (auto read = source.read_exact(offset, header.data(), header.size()); !read)
      return tl::unexpected(read.error());
    const uint8_t type = header[0] & 0x7F;
    const bool last = (header[0] & 0x80) != 0;
    // A 24-bit big-endian length: bytes 0, 1, 2 give 258.
    const uint64_t length = uint64_t{header[1]} << 16 | uint64_t{header[2]} << 8 | header[3];
    const uint64_t body = offset + 4;
    if (length > size - body) return fail_text("Truncated FLAC metadata");
    if (type == codecs::kFlacSeekTable) carried.had_seek_table = true;
    if (type == codecs::kFlacStreamInfo || type == codecs::kFlacSeekTable) {
      // A block left out breaks the stretch of source bytes, so the run has to end before it.
      end_run();
    } else if (type == codecs::kFlacCueSheet && cuesheet) {
      end_run();
      // No valid cue sheet comes near the item bound: a larger one is handed over empty.
      std::vector<uint8_t> sheet;
      if (length <= codecs::kMetadataItemLimit && held + length <= codecs::kMetadataFileLimit) {
        sheet.resize(static_cast<size_t>(length));
        if (auto read = source.read_exact(body, sheet.data(), sheet.size()); !read)
          return tl::unexpected(read.error());
        held += length;
      }
      if (auto changed = cuesheet(sheet)) carried.blocks.push_back({type, std::move(*changed)});
    } else {
      if (!run) run = codecs::FlacCarriedBlocks{type, {}, &source, offset};
      // Both are counted from the run's start. Blocks at 42 (100 bytes) and 146 (50 bytes) make a
      // run at 42 with last_header 104 and length 200 - 42 = 158.
      run->last_header = offset - run->offset;
      run->length = body + length - run->offset;
    }
    if (last) break;
    offset = body + length;
  }
  // The loop leaves with the run still open; without this call, copied blocks at the chain's end
  // would be lost.
  end_run();
  return carried;
}

}  // namespace velmara::rewrite

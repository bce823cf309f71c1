// FlacCodec: libFLAC's stream encoder and decoder over memory callbacks, and tags read and
// written through the hand-written block chain (flac_blocks.h). Never writes a file it has not
// fully built: metadata goes in place over the old area or into a new file renamed over the old.
#include "audio/codecs/flac_codec.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "audio/codecs/chunks.h"
#include "audio/codecs/file_image.h"
#include "audio/codecs/flac_blocks.h"
#include "audio/codecs/flac_wavpack_quantise.h"
#include "audio/codecs/hidden_metadata.h"
#include "audio/codecs/ixml.h"
#include "audio/codecs/staging.h"

namespace velmara::codecs {
namespace {

// Turns sample buffers into FLAC and back through libFLAC, and reads and rewrites the tags of FLAC
// files. One encoding path builds the whole stream in memory and then trims its head, while the
// other writes pieces to a sink and puts carried blocks in while libFLAC writes its metadata.
// Decoding pulls one frame per read, and the callbacks pass samples and errors through fields of
// the source object. Tag reads and tag writes share one size rule, so that a write can tell which
// blocks the reader never saw. A streamed encoder must be started, then written to, then finished;
// a source must have read its metadata before its first frame.
constexpr std::size_t kParallelFrames = 100'000;
constexpr std::size_t kMinChunkFrames = 1'024;
constexpr std::size_t kInfoCommentLimit = 1'024;

// Vorbis field <-> display name, both directions.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kVorbisNames = {{
    {"DATE", "Year"},
    {"ISRC", "ISRC"},
    {"TITLE", "Title"},
    {"ALBUM", "Album"},
    {"GENRE", "Genre"},
    {"ARTIST", "Artist"},
    {"COMMENT", "Comment"},
    {"CONTACT", "Contact"},
    {"ENCODER", "EncodingSettings"},
    {"VERSION", "Version"},
    {"COMPOSER", "Composer"},
    {"LANGUAGE", "Language"},
    {"LOCATION", "Location"},
    {"CONDUCTOR", "Conductor"},
    {"COPYRIGHT", "Copyright"},
    {"PERFORMER", "Performer"},
    {"DISCNUMBER", "DiscNumber"},
    {"TRACKNUMBER", "Track"},
    {"ALBUMARTIST", "AlbumArtist"},
    {"DESCRIPTION", "Description"},
    {"ORGANIZATION", "Publisher"},
}};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_upper(a) == ascii_upper(b);
}

// Expects the field already in upper case, since the table is compared exactly: "TRACKNUMBER"
// gives "Track". A field that is not in the table is shown under its own name.
std::string display_name_of_field(std::string_view upper_field) {
  for (const auto& [field, display] : kVorbisNames)
    if (field == upper_field) return std::string(display);
  return std::string(upper_field);
}

// The reverse of display_name_of_field, with an exact comparison: "Year" gives "DATE", while an
// unlisted "Mood" becomes "MOOD". Names with one of the four prefixes keep their case when
// written, though a read puts field names in upper case again.
std::string field_of_display_name(std::string_view name) {
  for (const auto& [field, display] : kVorbisNames)
    if (display == name) return std::string(field);
  for (std::string_view kept : {"USER_", "BEXT_", "ASWG_", "STEINBERG_"})
    if (name.starts_with(kept)) return std::string(name);
  return ascii_upper(name);
}

// Rounds up to the next format that holds the depth: 12 bits become Int16 and 20 become Int24.
// Only exactly 8 bits give Int8.
SampleFormat format_of_bits(uint32_t bits) {
  if (bits == 8) return SampleFormat::Int8;
  if (bits <= 16) return SampleFormat::Int16;
  if (bits <= 24) return SampleFormat::Int24;
  return SampleFormat::Int32;
}

// ---- encoding --------------------------------------------------------------------------------

struct EncoderDeleter {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};
struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

// A growable byte sink the encoder writes to and seeks back in to finish STREAMINFO.
struct MemorySink {
  std::vector<uint8_t> bytes;
  std::size_t position = 0;
};

FLAC__StreamEncoderWriteStatus sink_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                          size_t length, uint32_t, uint32_t, void* client) {
  auto& sink = *static_cast<MemorySink*>(client);
  // A write may overlap bytes already there, as when the encoder returns to STREAMINFO. The buffer
  // grows only when the write passes its end, so such a rewrite leaves the frames behind it alone.
  const std::size_t end = sink.position + length;
  if (end > sink.bytes.size()) sink.bytes.resize(end);
  std::memcpy(sink.bytes.data() + sink.position, buffer, length);
  sink.position = end;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus sink_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
  auto& sink = *static_cast<MemorySink*>(client);
  // Seeking to exactly the end is allowed; beyond it there would be a gap that nothing has
  // written.
  if (offset > sink.bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  sink.position = static_cast<std::size_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus sink_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
  *offset = static_cast<const MemorySink*>(client)->position;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

std::string encoder_error_text(const FLAC__StreamEncoder* encoder) {
  return FLAC__stream_encoder_get_resolved_state_string(encoder);
}

using EncoderOwner = std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter>;

// An encoder with the settings every FLAC this program writes is made with.
Result<EncoderOwner> configured_encoder(uint16_t channels, uint16_t bits, uint32_t sample_rate,
                                        uint64_t frames) {
  EncoderOwner encoder(FLAC__stream_encoder_new());
  if (!encoder) return fail_text("FLAC encoding error: out of memory");
  FLAC__StreamEncoder* e = encoder.get();
  // The level comes first because it sets several of the options below, which would otherwise lose
  // their own values.
  FLAC__stream_encoder_set_compression_level(e, 8);
  FLAC__stream_encoder_set_channels(e, channels);
  FLAC__stream_encoder_set_bits_per_sample(e, bits);
  FLAC__stream_encoder_set_sample_rate(e, sample_rate);
  FLAC__stream_encoder_set_total_samples_estimate(e, frames);
  // Blocks of 8192 samples lie outside the streamable subset at rates up to 48 kHz, and libFLAC
  // would refuse them at init if the subset were asked for.
  FLAC__stream_encoder_set_streamable_subset(e, false);
  FLAC__stream_encoder_set_blocksize(e, 8192);
  FLAC__stream_encoder_set_max_lpc_order(e, 10);
  FLAC__stream_encoder_set_qlp_coeff_precision(e, 15);
  FLAC__stream_encoder_set_apodization(e, "tukey(0.4)");
  FLAC__stream_encoder_set_do_mid_side_stereo(e, true);
  FLAC__stream_encoder_set_loose_mid_side_stereo(e, false);
  return encoder;
}

// Converts planar channels to the frame-major integers libFLAC takes. Each frame writes its own
// slots of `out`, so ranges can run in parallel without locking.
std::vector<FLAC__int32> interleave(const AudioBuffer& buffer, uint16_t bits) {
  const std::size_t frames = buffer.data.front().size();
  const std::size_t channels = buffer.channels;
  std::vector<FLAC__int32> out(frames * channels);
  auto convert = [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end; ++f)
      for (std::size_t c = 0; c < channels; ++c)
        out[f * channels + c] = quantise_sample(buffer.data[c][f], bits);
  };
  if (frames <= kParallelFrames) {
    convert(0, frames);
  } else {
    const std::size_t workers = std::max(1, tbb::this_task_arena::max_concurrency());
    // A million frames on 8 workers give a chunk of 125,000. The chunk is the range's grain size,
    // and the simple partitioner keeps splitting until no piece is larger.
    const std::size_t chunk = std::max(frames / workers, kMinChunkFrames);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, frames, chunk),
        [&](const auto& range) { convert(range.begin(), range.end()); }, tbb::simple_partitioner());
  }
  return out;
}

// After the encoder: min block size = max block size, and only STREAMINFO (and SEEKTABLEs, if
// any) ahead of the audio, so the stream carries no tags of its own.
Result<void> finish_stream(std::vector<uint8_t>& bytes) {
  auto parsed = parse_flac_blocks(bytes);
  if (!parsed || parsed->blocks.empty() || parsed->blocks.front().type != kFlacStreamInfo)
    return fail("FLAC encoding error: {}",
                parsed ? "no STREAMINFO in the encoded stream" : parsed.error().message);
  std::vector<FlacBlockData> kept;
  // The block data is copied because the parsed views point into `bytes`, which is overwritten
  // below.
  for (const auto& block : parsed->blocks)
    if (block.type == kFlacStreamInfo || block.type == kFlacSeekTable)
      kept.push_back({block.type, {block.data.begin(), block.data.end()}});
  // Bytes 0 and 1 of STREAMINFO are the minimum block size and bytes 2 and 3 the maximum.
  kept.front().data[0] = kept.front().data[2];
  kept.front().data[1] = kept.front().data[3];
  std::vector<uint8_t> head{'f', 'L', 'a', 'C'};
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& block = kept[i];
    head.push_back(static_cast<uint8_t>(block.type | (i + 1 == kept.size() ? 0x80 : 0)));
    head.push_back(static_cast<uint8_t>(block.data.size() >> 16));
    head.push_back(static_cast<uint8_t>(block.data.size() >> 8));
    head.push_back(static_cast<uint8_t>(block.data.size()));
    head.insert(head.end(), block.data.begin(), block.data.end());
  }
  // The new head is never longer than the old one: write it just before the audio and drop the gap.
  const std::size_t start = parsed->audio_offset - head.size();
  // With a 34-byte STREAMINFO and a 40-byte comment block the audio starts at 4 + 38 + 44 = 86 and
  // the new head takes 42. It is copied to offset 44, and the 44 bytes before it are erased.
  std::copy(head.begin(), head.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start));
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start));
  return {};
}

Result<std::vector<uint8_t>> encode_flac(const AudioBuffer* buffer) {
  if (buffer == nullptr) return fail_text("Cannot encode None AudioBuffer");
  if (buffer->data.empty() || buffer->data.front().empty())
    return fail_text("Cannot encode empty audio buffer");
  if (auto shape = check_buffer_shape(*buffer); !shape) return tl::unexpected(shape.error());
  const uint16_t bits = bits_of(buffer->sample_format);
  const std::size_t frames = buffer->data.front().size();

  auto encoder = configured_encoder(buffer->channels, bits, buffer->sample_rate, frames);
  if (!encoder) return tl::unexpected(encoder.error());
  FLAC__StreamEncoder* e = encoder->get();

  MemorySink sink;
  // Reserves half the raw size plus 8 KiB. For 48,000 stereo frames of 24 bits that is 144,000 +
  // 8,192 bytes; a stream that needs more grows the buffer.
  sink.bytes.reserve(frames * (bits / 8) * buffer->channels / 2 + 8192);
  const auto status = FLAC__stream_encoder_init_stream(e, sink_write, sink_seek, sink_tell, nullptr, &sink);
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    return fail("FLAC encoding error: {}", FLAC__StreamEncoderInitStatusString[status]);

  const std::vector<FLAC__int32> samples = interleave(*buffer, bits);
  const bool processed =
      FLAC__stream_encoder_process_interleaved(e, samples.data(), static_cast<uint32_t>(frames));
  // The state text is taken before finish, which resets the encoder and would lose the reason.
  // Finish still runs after a failed process call, while the sink it may write to exists.
  const std::string process_error = processed ? std::string() : encoder_error_text(e);
  const bool finished = FLAC__stream_encoder_finish(e);
  if (!processed) return fail("FLAC encoding error: {}", process_error);
  if (!finished) return fail("FLAC encoding error: {}", encoder_error_text(e));
  if (auto done = finish_stream(sink.bytes); !done) return tl::unexpected(done.error());
  return std::move(sink.bytes);
}

// ---- streamed encoding -----------------------------------------------------------------------

struct MetadataDeleter {
  void operator()(FLAC__StreamMetadata* m) const { FLAC__metadata_object_delete(m); }
};
using MetadataOwner = std::unique_ptr<FLAC__StreamMetadata, MetadataDeleter>;

// At 48 kHz a point falls every 480,000 samples, so an hour gets 360 points. A table of 32,768
// points at 18 bytes each takes 589,824 bytes, well within one block's length.
constexpr uint64_t kSeekPointSeconds = 10;
constexpr uint64_t kMaxSeekPoints = 32768;
constexpr std::size_t kStreamInfoEnd = 4 + 4 + kFlacStreamInfoSize;  // "fLaC", header, body
constexpr std::size_t kCarriedPiece = std::size_t{1} << 20;

void put_block_header(std::vector<uint8_t>& out, uint8_t type, std::size_t length, bool last) {
  out.push_back(static_cast<uint8_t>(type | (last ? 0x80 : 0)));
  out.push_back(static_cast<uint8_t>(length >> 16));
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
}

// libFLAC writes "fLaC", STREAMINFO, the SEEKTABLE and a placeholder VORBIS_COMMENT in that order
// at init, then the frames; at finish it seeks back to fill in STREAMINFO and the table. The
// callbacks put the carried blocks where the placeholder goes and report true positions, so the
// offsets libFLAC records (STREAMINFO, SEEKTABLE, first frame) are those of the written file.
class FlacStreamEncoder final : public FlacStreamWriter {
 public:
  FlacStreamEncoder(PieceSink& out, uint16_t channels, uint16_t bits, std::vector<FlacCarriedBlocks> blocks)
      : out_(out), channels_(channels), bits_(bits), blocks_(std::move(blocks)) {}

  // Has to succeed before write or finish is called. The init call below already writes the head
  // through the callbacks, so the carried blocks are read and written during start, not later.
  Result<void> start(const FlacStreamFormat& format, bool seek_table) {
    auto encoder = configured_encoder(format.channels, bits_, format.sample_rate, format.frames);
    if (!encoder) return tl::unexpected(encoder.error());
    encoder_ = std::move(*encoder);
    std::vector<FLAC__StreamMetadata*> metadata;
    if (seek_table) {
      seek_table_.reset(FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE));
      if (!seek_table_) return fail_text("FLAC encoding error: out of memory");
      // The number of points is rounded up, so a partial last interval counts. The divisor is at
      // least 1, so a sample rate of 0 does not divide by zero.
      const uint64_t points = (format.frames + kSeekPointSeconds * format.sample_rate - 1) /
                              std::max<uint64_t>(kSeekPointSeconds * format.sample_rate, 1);
      // Past the limit the spacing is stretched instead of the table being cut short, so the
      // points still cover the whole stream.
      const uint64_t spacing = points > kMaxSeekPoints ? (format.frames + kMaxSeekPoints - 1) / kMaxSeekPoints
                                                       : kSeekPointSeconds * format.sample_rate;
      if (!FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
              seek_table_.get(), static_cast<uint32_t>(std::min<uint64_t>(spacing, UINT32_MAX)),
              format.frames) ||
          !FLAC__metadata_object_seektable_template_sort(seek_table_.get(), true))
        return fail_text("FLAC encoding error: out of memory");
      metadata.push_back(seek_table_.get());
    }
    placeholder_.reset(FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT));
    if (!placeholder_) return fail_text("FLAC encoding error: out of memory");
    metadata.push_back(placeholder_.get());
    FLAC__StreamEncoder* e = encoder_.get();
    // libFLAC copies the array of pointers but not the objects, and it fills in the seek table as
    // frames are written. The local vector may therefore go, while the objects are members that
    // last through the encoding.
    if (!FLAC__stream_encoder_set_metadata(e, metadata.data(), static_cast<uint32_t>(metadata.size())))
      return fail_text("FLAC encoding error: out of memory");
    const auto status = FLAC__stream_encoder_init_stream(e, on_write, on_seek, on_tell, nullptr, this);
    // An error kept by a callback names the real cause, while the init status would say only that
    // the encoder failed.
    if (!error_.empty()) return fail_text(error_);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
      return fail("FLAC encoding error: {}", FLAC__StreamEncoderInitStatusString[status]);
    return {};
  }

  // Deleting an unfinished encoder finishes it: its writes are refused, as after a failure.
  ~FlacStreamEncoder() override {
    if (error_.empty()) error_ = "FLAC encoding error: abandoned";
  }

  Result<void> write(std::span<const float> interleaved) override {
    // Counts whole frames: samples beyond the last whole frame are not encoded. The integer buffer
    // is kept between calls.
    const std::size_t frames = interleaved.size() / channels_;
    if (frames == 0) return {};
    samples_.resize(frames * channels_);
    for (std::size_t i = 0; i < samples_.size(); ++i) samples_[i] = quantise_sample(interleaved[i], bits_);
    if (!FLAC__stream_encoder_process_interleaved(encoder_.get(), samples_.data(),
                                                  static_cast<uint32_t>(frames)))
      return failure();
    return {};
  }

  Result<void> finish() override {
    // During this call libFLAC writes the last frame, then seeks back to STREAMINFO and the seek
    // table, which arrive in put as rewrites.
    if (!FLAC__stream_encoder_finish(encoder_.get())) return failure();
    // A callback error fails the finish even if libFLAC reports success.
    if (!error_.empty()) return fail_text(error_);
    // The minimum block size is written as the maximum, as encode leaves it.
    std::array<uint8_t, 2> minimum{head_[10], head_[11]};
    // The STREAMINFO body starts at offset 8, so the minimum block size is at 8 and 9 and the
    // maximum at 10 and 11, where head_ kept a copy. This patch has to follow the encoder's
    // finish, which still writes to STREAMINFO, and precede the flush.
    if (auto put = out_.overwrite(8, minimum); !put) return put;
    return out_.flush();
  }

 private:
  Result<void> failure() const {
    if (!error_.empty()) return fail_text(error_);
    return fail("FLAC encoding error: {}", encoder_error_text(encoder_.get()));
  }

  Result<void> put(std::span<const uint8_t> bytes) {
    // Below written_ this is a rewrite and has to stay within what exists; at the end it is an
    // append. A write that straddles the end is refused rather than split.
    if (position_ < written_) {
      if (position_ + bytes.size() > written_) return fail_text("FLAC encoding error: rewrite past the end");
      if (auto done = out_.overwrite(position_, bytes); !done) return done;
    } else if (auto done = out_.append(bytes); !done) {
      return done;
    }
    // Keeps a copy of the first 42 bytes, rewrites included, so finish can use STREAMINFO without
    // reading the output back.
    for (std::size_t i = 0; i < bytes.size() && position_ + i < head_.size(); ++i)
      head_[position_ + i] = bytes[i];
    position_ += bytes.size();
    written_ = std::max(written_, position_);
    return {};
  }

  // The placeholder's place: the carried blocks, the last one marked last when the placeholder was.
  Result<void> put_carried(bool last) {
    // With nothing to carry, the placeholder simply vanishes. If it was the last block, the header
    // before it takes over the flag: a lone STREAMINFO header byte goes from 0x00 to 0x80, a seek
    // table's from 0x03 to 0x83. The overwrite leaves position_ alone, so the next write still
    // appends.
    if (blocks_.empty()) {
      if (!last) return {};
      std::array<uint8_t, 1> flag{static_cast<uint8_t>(last_header_type_ | 0x80)};
      return out_.overwrite(last_header_, flag);
    }
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const FlacCarriedBlocks& block = blocks_[i];
      const bool marked = last && i + 1 == blocks_.size();
      // An entry with a source is a run of blocks whose headers are already in the bytes; any
      // other entry is one block's body, which needs a header made for it.
      if (block.source) {
        if (auto done = put_run(block, marked); !done) return done;
        continue;
      }
      if (block.data.size() > kFlacMaxBlockLength) return fail_text("FLAC metadata block too large");
      std::vector<uint8_t> header;
      put_block_header(header, block.type, block.data.size(), marked);
      if (auto done = put(header); !done) return done;
      if (auto done = put(block.data); !done) return done;
    }
    blocks_.clear();
    return {};
  }

  // A run of source blocks through one fixed buffer, its last header's flag set to `marked`.
  Result<void> put_run(const FlacCarriedBlocks& run, bool marked) {
    // last_header counts from the start of the run, not of the file. Outside the run, no flag
    // could be set and the chain might end at the wrong block.
    if (run.last_header >= run.length) return fail_text("FLAC encoding error: carried run has no header");
    if (piece_.empty()) piece_.resize(kCarriedPiece);
    for (uint64_t done = 0; done < run.length;) {
      const auto n = static_cast<std::size_t>(std::min<uint64_t>(piece_.size(), run.length - done));
      if (auto read = run.source->read_exact(run.offset + done, piece_.data(), n); !read) return read;
      // The flag byte may lie in any piece. With last_header at 1,500,000 the second piece starts
      // at 1,048,576, so the byte is at index 451,424. Flags of earlier headers in the run are
      // passed on as read.
      if (run.last_header >= done && run.last_header < done + n) {
        uint8_t& flag = piece_[static_cast<std::size_t>(run.last_header - done)];
        flag = static_cast<uint8_t>((flag & 0x7F) | (marked ? 0x80 : 0));
      }
      if (auto put_piece = put(std::span<const uint8_t>(piece_).first(n)); !put_piece) return put_piece;
      done += n;
    }
    return {};
  }

  Result<void> take(std::span<const uint8_t> bytes, uint32_t samples) {
    // Metadata is recognised by three signs: no samples, no frame seen yet, and a write at the
    // end. Without the last two, the rewrites at finish could be taken for new block headers.
    const bool metadata = samples == 0 && !in_audio_ && position_ == written_;
    // Position 4 or later leaves out the "fLaC" marker. The test relies on libFLAC handing over
    // each metadata block, header first, in a write of its own.
    if (metadata && bytes.size() >= 4 && position_ >= 4) {
      const uint8_t type = bytes[0] & 0x7F;
      if (type == FLAC__METADATA_TYPE_VORBIS_COMMENT) return put_carried((bytes[0] & 0x80) != 0);
      // Remembered so that put_carried can mark this block last if the placeholder after it
      // disappears.
      last_header_ = position_;
      last_header_type_ = bytes[0];
    }
    if (samples != 0) in_audio_ = true;
    return put(bytes);
  }

  static FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                                 size_t bytes, uint32_t samples, uint32_t, void* client) {
    auto& self = *static_cast<FlacStreamEncoder*>(client);
    // After the first error no further byte reaches the output, and the first message is the one
    // reported.
    if (!self.error_.empty()) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    auto taken = self.take({buffer, bytes}, samples);
    if (taken) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    self.error_ = taken.error().message;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }

  static FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                               void* client) {
    auto& self = *static_cast<FlacStreamEncoder*>(client);
    if (offset > self.written_) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    // Only moves the position; put decides from it whether the next write overwrites or appends.
    self.position_ = offset;
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }

  static FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                               void* client) {
    *offset = static_cast<const FlacStreamEncoder*>(client)->position_;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }

  // The current position and the end of what has been written differ only while libFLAC is going
  // back over its head.
  GatheringSink out_;
  uint16_t channels_;
  uint16_t bits_;
  std::vector<FlacCarriedBlocks> blocks_;
  std::vector<uint8_t> piece_;  // the buffer carried runs are copied through
  MetadataOwner seek_table_;
  MetadataOwner placeholder_;
  EncoderOwner encoder_;
  uint64_t position_ = 0;
  uint64_t written_ = 0;
  uint64_t last_header_ = 0;
  uint8_t last_header_type_ = 0;
  bool in_audio_ = false;
  std::array<uint8_t, kStreamInfoEnd> head_{};  // "fLaC" and STREAMINFO as last written
  std::vector<FLAC__int32> samples_;
  std::string error_;
};

// ---- decoding --------------------------------------------------------------------------------

typedef int32_t Int4 __attribute__((vector_size(16)));
typedef float Float4 __attribute__((vector_size(16)));

// Planar integer channels to interleaved floats scaled by `scale`, frame-major. Four channels of
// four frames at a time are converted side by side and transposed, so every stored float is the
// scalar conversion's (one exact conversion and one multiply each).
void interleave_scaled(const FLAC__int32* const channels[], uint32_t count, uint32_t frames, float scale,
                       float* __restrict dst) {
  // Channels are taken in fours and the rest one by one: of 6 channels, 4 go through the vectors
  // and 2 through the scalar loop below.
  const uint32_t grouped = count - count % 4;
  uint32_t i = 0;
  for (; i + 4 <= frames; i += 4) {
    float* block = dst + static_cast<std::size_t>(i) * count;
    for (uint32_t c = 0; c < grouped; c += 4) {
      Float4 row[4];
      for (uint32_t k = 0; k < 4; ++k) {
        Int4 in;
        // Copied with memcpy because the channel pointers carry no promise of 16-byte alignment.
        __builtin_memcpy(&in, channels[c + k] + i, sizeof in);
        row[k] = __builtin_convertvector(in, Float4) * scale;
      }
      // A 4 by 4 transpose in two steps. For channels a, b, c and d, low01 is a0 b0 a1 b1 and
      // low23 is c0 d0 c1 d1. Joining their first halves gives frame 0 as a0 b0 c0 d0, and their
      // second halves give frame 1.
      const Float4 low01 = __builtin_shufflevector(row[0], row[1], 0, 4, 1, 5);
      const Float4 high01 = __builtin_shufflevector(row[0], row[1], 2, 6, 3, 7);
      const Float4 low23 = __builtin_shufflevector(row[2], row[3], 0, 4, 1, 5);
      const Float4 high23 = __builtin_shufflevector(row[2], row[3], 2, 6, 3, 7);
      const Float4 frame[4] = {__builtin_shufflevector(low01, low23, 0, 1, 4, 5),
                               __builtin_shufflevector(low01, low23, 2, 3, 6, 7),
                               __builtin_shufflevector(high01, high23, 0, 1, 4, 5),
                               __builtin_shufflevector(high01, high23, 2, 3, 6, 7)};
      // Frame k starts k * count floats into the block, and this group of channels sits at offset
      // c within it.
      for (uint32_t k = 0; k < 4; ++k) __builtin_memcpy(block + k * count + c, &frame[k], sizeof frame[k]);
    }
    for (uint32_t c = grouped; c < count; ++c)
      for (uint32_t k = 0; k < 4; ++k) block[k * count + c] = static_cast<float>(channels[c][i + k]) * scale;
  }
  // The up to three frames left after the groups of four.
  for (; i < frames; ++i)
    for (uint32_t c = 0; c < count; ++c)
      dst[static_cast<std::size_t>(i) * count + c] = static_cast<float>(channels[c][i]) * scale;
}

// libFLAC pulled one frame at a time: each read decodes frames until one gives samples, written
// straight into the caller's vector (resized only when the block size changes, so equal blocks are
// never cleared first). The file is read ahead in large pieces, since libFLAC asks for a few
// kilobytes at a time. Nothing is sized from STREAMINFO; a failure inside a callback (allocation
// included) is kept as the error and aborts the decoder instead of unwinding through it.
class FlacSource final : public SampleSource {
 public:
  static Result<std::unique_ptr<SampleSource>> open(ByteSource bytes);
  Result<bool> read(std::vector<float>& interleaved) override;

 private:
  explicit FlacSource(ByteSource bytes) : bytes_(std::move(bytes)) {}
  Result<void> check() const;

  static FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                               size_t* length, void* client);
  static FLAC__bool on_eof(const FLAC__StreamDecoder*, void* client);
  static void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client);
  static FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const channels[], void* client);
  static void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client);

  ByteSource bytes_;
  uint64_t position_ = 0;  // of the first byte not yet read into `ahead_`
  std::vector<FLAC__byte> ahead_;
  std::size_t ahead_at_ = 0;   // the next byte of `ahead_` to hand to libFLAC
  std::size_t ahead_end_ = 0;  // the bytes of `ahead_` that hold file data
  std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> decoder_;
  // Set only while read runs, so a frame decoded at any other time is an error and not a write to
  // a vector that may be gone.
  std::vector<float>* out_ = nullptr;
  bool wrote_ = false;  // a frame's samples reached `out_` in this read
  uint64_t total_samples_ = 0;
  uint64_t decoded_ = 0;
  float scale_ = 1.0f;
  bool have_stream_info_ = false;
  bool ended_ = false;
  std::string error_;
  ErrorKind error_kind_ = ErrorKind::internal;  // of a failed read of the file itself
};

FLAC__StreamDecoderReadStatus FlacSource::on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                  size_t* length, void* client) {
  constexpr std::size_t kReadAhead = 256 * 1024;
  auto& self = *static_cast<FlacSource*>(client);
  // Refills only once every buffered byte has been handed over, so the refill never overwrites
  // unread data.
  if (self.ahead_at_ == self.ahead_end_) {
    if (self.ahead_.empty()) self.ahead_.resize(kReadAhead);
    auto got = self.bytes_.read_some(self.position_, self.ahead_.data(), self.ahead_.size());
    if (!got) {
      // The kind is kept along with the message, so a file that shrank while read is still
      // reported as unreadable after the trip through libFLAC.
      if (self.error_.empty()) {
        self.error_ = got.error().message;
        self.error_kind_ = got.error().kind;
      }
      *length = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    self.position_ += *got;
    self.ahead_at_ = 0;
    self.ahead_end_ = *got;
  }
  const std::size_t n = std::min(*length, self.ahead_end_ - self.ahead_at_);
  std::memcpy(buffer, self.ahead_.data() + self.ahead_at_, n);
  self.ahead_at_ += n;
  *length = n;
  // Nothing left after a refill is the end of the data. A request larger than the rest of the
  // buffer gets just that rest, and libFLAC asks again.
  return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__bool FlacSource::on_eof(const FLAC__StreamDecoder*, void* client) {
  const auto& self = *static_cast<const FlacSource*>(client);
  // Both conditions are needed: the file can be read to its end while bytes of it still wait in
  // the buffer.
  return self.ahead_at_ == self.ahead_end_ && self.position_ >= self.bytes_.size();
}

void FlacSource::on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client) {
  auto& self = *static_cast<FlacSource*>(client);
  if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  const auto& info = metadata->data.stream_info;
  self.have_stream_info_ = true;
  self.total_samples_ = info.total_samples;
  // Full scale is 2^(bits - 1). For 16 bits the scale is 1/32768, so -32768 becomes -1.0 and 32767
  // stays just below 1.0.
  self.scale_ = 1.0f / static_cast<float>(std::ldexp(1.0, static_cast<int>(info.bits_per_sample) - 1));
  self.sample_rate_ = info.sample_rate;
  self.channels_ = static_cast<uint16_t>(info.channels);
  self.sample_format_ = format_of_bits(info.bits_per_sample);
}

FLAC__StreamDecoderWriteStatus FlacSource::on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                    const FLAC__int32* const channels[], void* client) {
  auto& self = *static_cast<FlacSource*>(client);
  if (!self.error_.empty()) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  // The number of channels was announced from STREAMINFO, so a frame with another count would give
  // the caller samples it would lay out wrongly.
  if (!self.have_stream_info_ || frame->header.channels != self.channels_ || self.out_ == nullptr) {
    self.error_ = "frame does not match STREAMINFO";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  const uint32_t n = frame->header.blocksize;
  const uint32_t count = frame->header.channels;
  try {
    if (self.out_->size() != static_cast<std::size_t>(n) * count)
      self.out_->resize(static_cast<std::size_t>(n) * count);
  } catch (const std::exception& error) {
    self.error_ = error.what();
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  float* __restrict dst = self.out_->data();
  const float scale = self.scale_;
  // Mono and stereo have loops of their own that the vectorizer takes whole.
  if (count == 1) {
    const FLAC__int32* __restrict in = channels[0];
    for (uint32_t i = 0; i < n; ++i) dst[i] = static_cast<float>(in[i]) * scale;
  } else if (count == 2) {
    const FLAC__int32* __restrict left = channels[0];
    const FLAC__int32* __restrict right = channels[1];
    for (uint32_t i = 0; i < n; ++i) {
      dst[2 * i] = static_cast<float>(left[i]) * scale;
      dst[2 * i + 1] = static_cast<float>(right[i]) * scale;
    }
  } else {
    interleave_scaled(channels, count, n, scale, dst);
  }
  self.decoded_ += n;
  self.wrote_ = true;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacSource::on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client) {
  auto& self = *static_cast<FlacSource*>(client);
  // libFLAC can find the next frame after a damaged one, but check treats a kept error as final,
  // so a stream with a damaged frame fails instead of skipping a stretch. Only the first error is
  // kept.
  if (self.error_.empty()) self.error_ = FLAC__StreamDecoderErrorStatusString[status];
}

Result<void> FlacSource::check() const {
  // Looked at before the decoder's state, which after an aborting callback would say only that it
  // was aborted.
  if (!error_.empty()) return fail_as(error_kind_, "FLAC decoding error: {}", error_);
  const auto state = FLAC__stream_decoder_get_state(decoder_.get());
  if (state != FLAC__STREAM_DECODER_SEARCH_FOR_METADATA && state != FLAC__STREAM_DECODER_READ_METADATA &&
      state != FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC && state != FLAC__STREAM_DECODER_READ_FRAME &&
      state != FLAC__STREAM_DECODER_END_OF_STREAM)
    return fail("FLAC decoding error: {}", FLAC__StreamDecoderStateString[state]);
  return {};
}

Result<std::unique_ptr<SampleSource>> FlacSource::open(ByteSource bytes) {
  // The decoder keeps this object's address for its callbacks. The object stays at one place on
  // the heap, and only the pointer to it moves when it is returned.
  std::unique_ptr<FlacSource> source(new FlacSource(std::move(bytes)));
  source->decoder_.reset(FLAC__stream_decoder_new());
  if (!source->decoder_) return fail_text("FLAC decoding error: out of memory");
  const auto status =
      FLAC__stream_decoder_init_stream(source->decoder_.get(), on_read, nullptr, nullptr, nullptr, on_eof,
                                       on_write, on_metadata, on_error, source.get());
  if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return fail("FLAC decoding error: {}", FLAC__StreamDecoderInitStatusString[status]);
  // The result shows up in check, through the error field and the decoder's state. Stopping at the
  // end of the metadata lets the caller learn the rate, channels and format before any frame is
  // decoded.
  FLAC__stream_decoder_process_until_end_of_metadata(source->decoder_.get());
  if (auto checked = source->check(); !checked) return tl::unexpected(checked.error());
  if (!source->have_stream_info_) return fail_text("FLAC decoding error: no STREAMINFO");
  return std::unique_ptr<SampleSource>(std::move(source));
}

Result<bool> FlacSource::read(std::vector<float>& interleaved) {
  out_ = &interleaved;
  wrote_ = false;
  // One step may handle something other than a frame, so the loop runs until samples arrive or the
  // stream ends.
  while (!wrote_ && !ended_) {
    FLAC__stream_decoder_process_single(decoder_.get());
    // On failure the vector is emptied, so samples from an earlier read or a partly handled frame
    // are not mistaken for output. The error stays set, and a later read fails again.
    if (auto checked = check(); !checked) {
      out_ = nullptr;
      interleaved.clear();
      return tl::unexpected(checked.error());
    }
    ended_ = FLAC__stream_decoder_get_state(decoder_.get()) == FLAC__STREAM_DECODER_END_OF_STREAM;
  }
  out_ = nullptr;
  // The last frame and the end may come in the same step. The samples are returned first, and the
  // next call reports the end.
  if (wrote_) return true;
  interleaved.clear();
  // A total of 0 in STREAMINFO means unknown and is not checked. Otherwise a stream cut between
  // frames is found here, after its samples were already given out.
  if (total_samples_ > 0 && decoded_ != total_samples_)
    return fail("FLAC decoding error: decoded {} of {} samples", decoded_, total_samples_);
  return false;
}

// ---- metadata ----------------------------------------------------------------------------------

constexpr std::size_t kMaxTagReadBlocks = std::size_t{1} << 16;

bool is_tag_block(uint8_t type) {
  return type == kFlacVorbisComment || type == kFlacApplication || type == kFlacPicture;
}

// Whether a tag read takes a tag block of `size` bytes after `kept` bytes of such blocks: each
// within the item bound, all of them within the file's. The same rule tells a metadata write which
// blocks the map it is given could not have held.
bool shown_to_tag_read(uint64_t size, uint64_t& kept) {
  // A refused block adds nothing to `kept`, so a smaller one after it may still be taken. Callers
  // have to pass every tag block in file order with one counter, or the reader and the writer
  // would disagree about later blocks.
  if (size > kMetadataItemLimit || kept + size > kMetadataFileLimit) return false;
  kept += size;
  return true;
}

Result<std::vector<uint8_t>> read_head(const std::filesystem::path& path, std::size_t limit) {
  auto file = open_regular_file(path);
  if (!file) return tl::unexpected(file.error());
  std::vector<uint8_t> bytes(static_cast<std::size_t>(std::min<uint64_t>(limit, file->size)));
  // A file shorter than the limit gives fewer bytes, and the caller checks the size.
  auto got = pread_some(file->fd.get(), 0, bytes.data(), bytes.size());
  if (!got) return tl::unexpected(got.error());
  bytes.resize(*got);
  return bytes;
}

// Adds nothing to the map if any part does not fit. The picture type and dimensions are stepped
// over because the map does not hold them.
void read_picture(MetadataMap& map, std::span<const uint8_t> d) {
  auto be32 = [&](std::size_t at) {
    return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
  };
  std::size_t at = 4;
  auto take_text = [&](std::string& out) {
    // `at` never passes the end of the data, so these subtractions cannot wrap. For that reason
    // the check for 4 bytes has to come first in the condition that calls this.
    if (d.size() - at < 4) return false;
    const std::size_t n = be32(at);
    at += 4;
    if (n > d.size() - at) return false;
    out.assign(reinterpret_cast<const char*>(d.data() + at), n);
    at += n;
    return true;
  };
  Picture picture;
  if (d.size() < 4 || !take_text(picture.mime_type) || !take_text(picture.description)) return;
  // Needs 16 bytes of dimensions and colour fields, which are skipped, and 4 bytes of data length.
  if (d.size() - at < 20) return;
  at += 16;
  const std::size_t n = be32(at);
  at += 4;
  if (n > d.size() - at) return;
  picture.data.assign(d.begin() + static_cast<std::ptrdiff_t>(at),
                      d.begin() + static_cast<std::ptrdiff_t>(at + n));
  map.pictures.push_back(std::move(picture));
}

MetadataMap read_flac_metadata(std::span<const uint8_t> bytes) {
  MetadataMap map;
  for (const auto& block : readable_flac_blocks(bytes)) {
    if (block.type == kFlacVorbisComment) {
      auto comments = read_vorbis_comments(block.data);
      if (!comments) continue;
      // Kept per comment block and in upper case, so "Title" and "TITLE" are the same field.
      // "tracknumber=7" goes into the map as TAG_Track with the value 7.
      std::vector<std::string> seen;
      for (const auto& [name, value] : comments->fields) {
        std::string field = ascii_upper(name);
        if (std::find(seen.begin(), seen.end(), field) != seen.end()) continue;  // first value only
        metadata_insert(map, "TAG_" + display_name_of_field(field), utf8_lossy(value));
        seen.push_back(std::move(field));
      }
    } else if (block.type == kFlacApplication && block.data.size() >= 4) {
      const std::string_view id = as_text(block.data.first(4));
      if (id == "iXML") {
        read_ixml(map, utf8_lossy(block.data.subspan(4)));
      } else if (id == "SMED") {
        metadata_insert(map, "Soundminer", "present");
      }
    } else if (block.type == kFlacPicture) {
      read_picture(map, block.data);
    }
  }
  return map;
}

std::vector<uint8_t> application_block(std::string_view id, std::string_view body) {
  std::vector<uint8_t> data(id.begin(), id.end());
  data.insert(data.end(), body.begin(), body.end());
  return data;
}

// The file's blocks less tags, pictures, applications and padding, then the map's tags.
std::vector<FlacBlockData> rebuilt_blocks(const FlacBlocks& old, const MetadataMap& map,
                                          const std::string& xml) {
  std::vector<FlacBlockData> blocks;
  std::vector<std::span<const uint8_t>> old_pictures;
  std::vector<std::span<const uint8_t>> unread_pictures;  // kept as they were: the map lacks them
  uint64_t kept = 0;
  for (const auto& block : old.blocks) {
    if (block.type == kFlacPicture) {
      // Walks the old blocks with the reader's own rule, so a picture over the bound is known to
      // be absent from the map because it was not read, not because it was removed.
      if (shown_to_tag_read(block.data.size(), kept)) {
        old_pictures.push_back(block.data);
      } else {
        unread_pictures.push_back(block.data);
      }
    } else if (is_tag_block(block.type)) {
      (void)shown_to_tag_read(block.data.size(), kept);
    }
    if (block.type == kFlacVorbisComment || block.type == kFlacPicture || block.type == kFlacApplication ||
        block.type == kFlacPadding)
      continue;
    // STREAMINFO, seek tables, cue sheets and blocks of other types stay in their old order. Seek
    // points count from the first frame, so they hold even if the audio moves.
    blocks.push_back({block.type, {block.data.begin(), block.data.end()}});
  }
  VorbisComments comments{"Quillon", {}};
  // Only TAG_ entries become comments, so a field missing from the map is gone from the new block.
  // The sort is stable: fields that end up with the same name keep the map's order.
  for (const auto& [key, value] : map.entries)
    if (key.starts_with("TAG_")) comments.fields.emplace_back(field_of_display_name(key.substr(4)), value);
  std::stable_sort(comments.fields.begin(), comments.fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  blocks.push_back({kFlacVorbisComment, write_vorbis_comments(comments)});
  for (const auto& picture : map.pictures) {
    // A picture the file already holds keeps its block as it was (picture type, dimensions).
    auto same = std::find_if(old_pictures.begin(), old_pictures.end(), [&](std::span<const uint8_t> d) {
      // Each old block is parsed with the reader's own function, so the comparison is between the
      // same fields the map was filled from.
      MetadataMap probe;
      read_picture(probe, d);
      return !probe.pictures.empty() && probe.pictures.front() == picture;
    });
    if (same != old_pictures.end()) {
      blocks.push_back({kFlacPicture, {same->begin(), same->end()}});
    } else {
      // A picture that is new to the file gets type 0, and write_flac_picture sets its dimensions
      // to zero.
      blocks.push_back(
          {kFlacPicture, write_flac_picture({0, picture.mime_type, picture.description, picture.data})});
    }
  }
  // After the map's, so that a read of the new file sees the map's pictures again.
  for (const auto& unread : unread_pictures) blocks.push_back({kFlacPicture, {unread.begin(), unread.end()}});
  blocks.push_back({kFlacApplication, application_block("iXML", xml)});
  return blocks;
}

class FlacCodec final : public Codec {
 public:
  std::string_view name() const override { return "FLAC"; }

  Result<void> check_signature(std::span<const uint8_t> bytes) const override {
    if (bytes.size() < 4) return fail_text("File too small to be a valid FLAC");
    if (std::memcmp(bytes.data(), "fLaC", 4) != 0)
      return fail_text("Not a valid FLAC file: Missing fLaC marker");
    return {};
  }

  // Block headers are read by offset: only the stream info and a comment block within the
  // metadata bound are read, whatever the pictures and other blocks between them declare.
  Result<AudioInfo> info(const std::filesystem::path& path) const override {
    auto ranges = FileRanges::open(path);
    if (!ranges) return tl::unexpected(ranges.error());
    const uint64_t size = ranges->size();
    auto head = ranges->read(0, static_cast<size_t>(std::min<uint64_t>(size, 4)));
    if (!head) return tl::unexpected(head.error());
    if (auto signature = check_signature(*head); !signature) return tl::unexpected(signature.error());
    std::optional<StreamInfo> stream;
    std::string description;
    for (uint64_t offset = 4;;) {
      // Running out here means the chain never reached a block marked last within the size at
      // opening. Each step moves at least 4 bytes, so the walk ends even when lengths are zero.
      if (offset + 4 > size) return fail_short_read();
      auto header = ranges->read(offset, 4);
      if (!header) return tl::unexpected(header.error());
      const uint8_t type = (*header)[0] & 0x7F;
      const bool last = ((*header)[0] & 0x80) != 0;
      const uint64_t length = uint64_t{(*header)[1]} << 16 | uint64_t{(*header)[2]} << 8 | (*header)[3];
      const uint64_t body = offset + 4;
      if (body + length > size) return fail_short_read();
      if (type == kFlacStreamInfo) {
        // Its fields stand at fixed places in the first 34 bytes.
        auto data = ranges->read(body, static_cast<size_t>(std::min<uint64_t>(length, 64)));
        if (!data) return tl::unexpected(data.error());
        stream = read_stream_info(*data);
        if (!stream) return fail_text("Invalid STREAMINFO block size");
      } else if (type == kFlacVorbisComment && description.empty() && length <= kMaxMetadataBody) {
        auto data = ranges->read(body, static_cast<size_t>(length));
        if (!data) return tl::unexpected(data.error());
        description = info_description(*data);
      }
      if (last) break;
      offset = body + length;
    }
    // The rate divides the sample count below, so 0 has to be refused here.
    if (!stream || stream->sample_rate == 0) return fail_text("Invalid FLAC STREAMINFO data");
    AudioInfo info;
    info.duration = format_duration(static_cast<double>(stream->total_samples) / stream->sample_rate);
    info.description = std::move(description);
    info.sample_rate = stream->sample_rate;
    info.channels = stream->channels;
    info.bits_per_sample = stream->bits_per_sample;
    return info;
  }

  CodecKind as_any() const override { return CodecKind::Flac; }

  Result<std::vector<uint8_t>> encode(const AudioBuffer* buffer) const override {
    return encode_flac(buffer);
  }

  Result<void> encode_file(const AudioBuffer* buffer, const std::filesystem::path& path) const override {
    // Encoding finishes before the path is touched, so a failed encode leaves an existing file as
    // it was.
    auto bytes = encode_flac(buffer);
    if (!bytes) return tl::unexpected(bytes.error());
    return write_bytes_to_path(path, std::move(*bytes));
  }

  Result<std::unique_ptr<SampleSource>> stream(std::span<const uint8_t> image) const override {
    // The source keeps a view of the image, so the caller has to keep those bytes alive until the
    // source is destroyed. stream_file hands over an open file instead.
    return FlacSource::open(ByteSource(image));
  }

  Result<std::unique_ptr<SampleSource>> stream_file(const std::filesystem::path& path) const override {
    auto bytes = ByteSource::open(path);
    if (!bytes) return tl::unexpected(bytes.error());
    return FlacSource::open(std::move(*bytes));
  }

  Result<MetadataMap> read_metadata_file(const std::filesystem::path& path) const override {
    // The marker is checked here because read_flac_metadata_chain supplies its own and would
    // return an empty chain for a file that is not FLAC.
    auto head = read_head(path, 4);
    if (!head) return tl::unexpected(head.error());
    if (head->size() < 4 || std::memcmp(head->data(), "fLaC", 4) != 0)
      return fail_text("Not a valid FLAC file");
    auto bytes = read_flac_metadata_chain(path);
    if (!bytes) return tl::unexpected(bytes.error());
    return read_flac_metadata(*bytes);
  }

  std::string build_xml(const MetadataMap& map) const override { return build_ixml_document("FLAC", map); }

  Result<MetadataMap> read_metadata(std::span<const uint8_t> image) const override {
    return read_flac_metadata(image);
  }

  Result<void> write_metadata(const std::filesystem::path& path, const MetadataMap& map) const override {
    // Opened for writing before any other work, so a missing permission is reported even when the
    // change ends up in a new file. O_NONBLOCK keeps a FIFO from stalling the open until the next
    // check refuses it.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
      return fail("No write permission for file '{}': {}", path.string(), os_error_text(errno));
    if (!is_regular_file(fd.get())) return fail_text(kNotRegularFile);
    return write_metadata_to(fd.get(), path, map);
  }

 private:
  // Description for info: the first non-empty DESCRIPTION or COMMENT, comments of 1..1024 bytes.
  static std::string info_description(std::span<const uint8_t> block) {
    auto comments = read_vorbis_comments(block);
    if (!comments) return {};
    for (const auto& [name, value] : comments->fields) {
      const std::size_t length = name.size() + 1 + value.size();
      // The limit covers the name and '=' too: with "COMMENT" a value of 1,016 bytes is the
      // longest accepted.
      if (length == 0 || length > kInfoCommentLimit) continue;
      if (!ascii_iequals(name, "description") && !ascii_iequals(name, "comment")) continue;
      std::string text(trim_unicode_space(utf8_lossy(value)));
      // A blank text is passed over for the next candidate. The order in the block decides, so a
      // COMMENT that comes first wins over a DESCRIPTION.
      if (!text.empty()) return text;
    }
    return {};
  }

  Result<void> write_metadata_to(int fd, const std::filesystem::path& path, const MetadataMap& map) const {
    auto image = FileImage::open(path);
    if (!image) return tl::unexpected(image.error());
    const auto file = image->bytes();
    const std::size_t prefix = id3v2_prefix_length(file);
    auto old = parse_flac_blocks(file.subspan(prefix));
    if (!old) return fail("Failed to write FLAC metadata: {}", old.error().message);
    // Refused before anything is written: the map lacks this block's texts, and the rebuilt chain
    // would drop them. Oversized pictures need no refusal, since rebuilt_blocks carries them over.
    if (auto unread = unread_text_block(*old); unread != 0)
      return fail("Failed to write FLAC metadata: a tag block of {} bytes is too large to read", unread);
    // Gets the whole file, ID3v2 tag included, because the planner finds the prefix itself and
    // returns offsets from the start of the file.
    auto plan = plan_flac_metadata_write(file, rebuilt_blocks(*old, map, build_xml(map)));
    if (!plan) return fail("Failed to write FLAC metadata: {}", plan.error().message);
    if (plan->in_place) {
      if (auto written = write_at(fd, plan->offset, plan->bytes); !written)
        return fail("Failed to write FLAC metadata: {}", written.error().message);
      return {};
    }
    std::vector<uint8_t> rewritten = std::move(plan->bytes);
    // audio_offset already includes the prefix, so everything from the first frame to the end of
    // the file follows the new head unchanged.
    rewritten.insert(rewritten.end(), file.begin() + static_cast<std::ptrdiff_t>(plan->audio_offset),
                     file.end());
    if (auto replaced = write_bytes_to_path(path, std::move(rewritten)); !replaced)
      return fail("Failed to write FLAC metadata: {}", replaced.error().message);
    return {};
  }

  // The size of a comment or iXML block a tag read steps over, whose texts a new map would lose;
  // 0 when there is none.
  static uint64_t unread_text_block(const FlacBlocks& old) {
    uint64_t kept = 0;
    for (const auto& block : old.blocks) {
      // The size rule runs for each tag block, pictures included, because accepted ones raise
      // `kept` and so affect the blocks after them. Other blocks never reach it.
      if (!is_tag_block(block.type) || shown_to_tag_read(block.data.size(), kept)) continue;
      if (block.type == kFlacVorbisComment) return block.data.size();
      if (block.type == kFlacApplication && block.data.size() >= 4 && as_text(block.data.first(4)) == "iXML")
        return block.data.size();
    }
    return 0;
  }

  static Result<void> write_at(int fd, std::size_t offset, const std::vector<uint8_t>& bytes) {
    if (auto written = pwrite_all(fd, bytes, offset); !written) return written;
    // Asks the system to push the new metadata to storage, so a late write error is reported
    // instead of lost.
    if (::fsync(fd) != 0) return fail_text(os_error_text(errno));
    return {};
  }
};

}  // namespace

const Codec& flac_codec() {
  // Built on first use and shared by all callers, which works because the codec holds no state.
  static const FlacCodec codec;
  return codec;
}

Result<std::vector<uint8_t>> read_flac_metadata_chain(const std::filesystem::path& path) {
  auto ranges = FileRanges::open(path);
  if (!ranges) return tl::unexpected(ranges.error());
  const uint64_t size = ranges->size();
  std::vector<uint8_t> chain{'f', 'L', 'a', 'C'};
  std::size_t last_header = 0;
  uint64_t kept = 0;
  std::size_t count = 0;
  // The walk also stops after 65,536 headers, so a file full of tiny blocks cannot keep it going
  // to the end.
  for (uint64_t offset = 4; size >= 4 && offset + 4 <= size && count < kMaxTagReadBlocks; ++count) {
    auto header = ranges->read(offset, 4);
    if (!header) return tl::unexpected(header.error());
    const uint8_t first = (*header)[0];
    const uint64_t length = uint64_t{(*header)[1]} << 16 | uint64_t{(*header)[2]} << 8 | (*header)[3];
    const uint64_t body = offset + 4;
    if (length > size - body) break;  // damaged: the blocks before it stand
    // Steps over a block that is no tag or is over the bound without reading its body, so large
    // pictures cost only a header read.
    if (is_tag_block(first & 0x7F) && shown_to_tag_read(length, kept)) {
      last_header = chain.size();
      // The header is copied before its body is read, because a span from `read` is valid only
      // until the next call.
      chain.insert(chain.end(), header->begin(), header->end());
      // The flag is cleared on each copied block, as the file's last block may be one that is left
      // out. After the loop it is set on the last block kept; 0 means there was none, since the
      // first header stands at 4.
      chain[last_header] &= 0x7F;
      auto data = ranges->read(body, static_cast<std::size_t>(length));
      if (!data) return tl::unexpected(data.error());
      chain.insert(chain.end(), data->begin(), data->end());
    }
    if (first & 0x80) break;
    offset = body + length;
  }
  if (last_header != 0) chain[last_header] |= 0x80;
  return chain;
}

Result<std::unique_ptr<FlacStreamWriter>> FlacStreamWriter::begin(PieceSink& out,
                                                                  const FlacStreamFormat& format,
                                                                  std::vector<FlacCarriedBlocks> blocks,
                                                                  bool seek_table) {
  // Refuses zero channels before the encoder exists, because write divides by the channel count.
  if (format.frames == 0 || format.channels == 0) return fail_text("Cannot encode empty audio buffer");
  auto writer = std::make_unique<FlacStreamEncoder>(out, format.channels, bits_of(format.sample_format),
                                                    std::move(blocks));
  // The caller receives a writer only after the head has been written, so every writer it holds is
  // ready for samples.
  if (auto started = writer->start(format, seek_table); !started) return tl::unexpected(started.error());
  return std::unique_ptr<FlacStreamWriter>(std::move(writer));
}

}  // namespace velmara::codecs

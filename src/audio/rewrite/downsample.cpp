// Downsampling: the libsoxr (very high quality, 64-bit float) conversion streamed in blocks and
// cut to the exact expected length, the deterministic TPDF dither, the position and rate
// rewriters and the job. A file is read, resampled and written in pieces; a WAV or AIFF of more
// than 256 channels is resampled a group of channels at a time, its groups parked in a scratch
// file beside the staged one, so the converters' state stays bounded whatever the channel count.
#include "audio/rewrite/downsample.h"

#include <fcntl.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "app/file_job.h"
#include "app/status.h"
#include "audio/codecs/codec.h"
#include "audio/codecs/file_image.h"
#include "audio/codecs/flac_codec.h"
#include "audio/codecs/staging.h"
#include "audio/codecs/text.h"
#include "audio/rewrite/rewriting.h"
#include "audio/rewrite/split_files.h"
#include "audio/split/split_mono.h"
#include "logging/log.h"

namespace velmara::rewrite {

namespace fs = std::filesystem;

namespace {

// The most frames in one block, used up to 8 channels: 8 × 8192 is exactly kBlockSamples.
constexpr size_t kInputBlock = 8192;
// The samples of one block of every channel, so a file of many channels takes blocks of fewer frames.
constexpr size_t kBlockSamples = size_t{1} << 16;

// Frames in a block of `channels` channels: kInputBlock, fewer for more than 8 channels, at least 1.
size_t block_frames(size_t channels) {
  // Stereo would allow 65536 / 2 = 32768 frames and is cut to 8192; 256 channels get 256 frames.
  // Above 65536 channels the quotient is 0 and the lower bound makes it 1. The inner max avoids a
  // division by zero for no channels.
  return std::clamp<size_t>(kBlockSamples / std::max<size_t>(channels, 1), 1, kInputBlock);
}

// Saturates instead of wrapping, for the 32-bit fields of the file formats: 4294967301 is stored
// as 4294967295, not as 5.
uint32_t capped(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu));
}

// Lets unique_ptr free the converter on every way out, including a failure inside
// Resampler::create.
struct SoxrDeleter {
  void operator()(soxr_t soxr) const { soxr_delete(soxr); }
};

// Triangular noise for 8-bit and 16-bit integer samples. The seed is fixed, so the same samples
// dithered in the same order always give the same bytes. Use one object for a whole sound: a new
// one for each batch would repeat the same noise.
class Dither {
 public:
  // The amplitude is one quantisation step with full scale at 1.0: 2^-15 for 16 bits, 1/128 for 8
  // bits. Floating-point and wider integer layouts keep amplitude 0, which makes apply() return
  // the value untouched.
  explicit Dither(const codecs::SampleLayout& layout) {
    if (layout.kind != codecs::SampleKind::Integer) return;
    if (layout.unsigned_8bit)
      amplitude_ = 1.0 / 128.0;
    else if (layout.bytes == 1 || layout.bytes == 2)
      amplitude_ = std::ldexp(1.0, -static_cast<int>(8 * layout.bytes - 1));
  }
  // The difference of two draws lies strictly between -1 and 1, so the noise stays under one step;
  // draws of 0.75 and 0.25 add half a step. The separate statements fix the order of the draws,
  // which a single expression would leave to the compiler.
  double apply(double value) {
    if (amplitude_ == 0) return value;
    double u1 = draw();
    double u2 = draw();
    return value + (u1 - u2) * amplitude_;
  }

 private:
  // A xorshift generator: a state of 0 would stay 0 for good, so the seed must not be 0. The top
  // 53 bits divided by 2^53 give a double in [0, 1) without rounding.
  double draw() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<double>(state_ >> 11) / 9007199254740992.0;
  }
  double amplitude_ = 0;
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

std::vector<uint8_t> copy_of(std::span<const uint8_t> data) {
  return {data.begin(), data.end()};
}

// libsoxr over planar 64-bit floats, fed blocks of at most block_frames(channels) frames. Each
// batch of output goes to `emit` as it is made (the vectors of `block`, `produced` frames each).
class Resampler {
 public:
  using Emit = std::function<Result<void>(const std::vector<std::vector<double>>& block, size_t produced)>;

  static Result<Resampler> create(uint32_t from, uint32_t to, size_t channels) {
    soxr_error_t error = nullptr;
    // The split sample type (the _S suffix) means one pointer per channel on both sides, which is
    // why feed() and drain() pass arrays of pointers.
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_S, SOXR_FLOAT64_S);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    std::unique_ptr<soxr, SoxrDeleter> soxr(
        soxr_create(from, to, static_cast<unsigned>(channels), &error, &io, &quality, &runtime));
    if (error || !soxr)
      return fail("Can't resample {} → {} Hz: {}", from, to, error ? error : "unknown error");
    // Room for what a full block turns into, plus slack: 8192 frames from 96000 to 48000 Hz give
    // 4096 + 64 = 4160. Multiplying before dividing keeps the fraction. The room only sets the
    // batch size, since feed() and drain() can be given output in several calls.
    return Resampler(std::move(soxr), channels, block_frames(channels) * to / from + 64);
  }

  // Frames [0, length) of `inputs` (one pointer per channel).
  Result<void> feed(const std::vector<const double*>& inputs, size_t length, const Emit& emit) {
    // soxr may take only part of the input once the output room is full, so the call is repeated
    // from the first frame it has not used.
    size_t offset = 0;
    while (offset < length) {
      for (size_t c = 0; c < channels_; ++c) {
        // The input pointers move on with `offset`, while the output begins again at the start of
        // block_. A batch is therefore overwritten by the next call, and `emit` must use or copy
        // it before it returns.
        in_[c] = inputs[c] + offset;
        out_[c] = block_[c].data();
      }
      size_t used = 0, produced = 0;
      soxr_error_t error =
          soxr_process(soxr_.get(), in_.data(), length - offset, &used, out_.data(), room_, &produced);
      if (error) return fail("Resampling failed: {}", error);
      if (produced > 0)
        if (auto taken = emit(block_, produced); !taken) return taken;
      offset += used;
      // With nothing used and nothing produced another turn would be the same, so the loop ends
      // instead of spinning.
      if (used == 0 && produced == 0) break;
    }
    return {};
  }

  // One call with the input ended; gives the frames it made (0 once the converter is empty).
  Result<size_t> drain(const Emit& emit) {
    // The null input tells soxr that the sound has ended, so feed() must not be called afterwards.
    // One call gives at most room_ frames; the caller repeats it until it gets 0.
    for (size_t c = 0; c < channels_; ++c) out_[c] = block_[c].data();
    size_t produced = 0;
    soxr_error_t error = soxr_process(soxr_.get(), nullptr, 0, nullptr, out_.data(), room_, &produced);
    if (error) return fail("Resampling failed: {}", error);
    if (produced > 0)
      if (auto taken = emit(block_, produced); !taken) return tl::unexpected(taken.error());
    return produced;
  }

 private:
  Resampler(std::unique_ptr<soxr, SoxrDeleter> soxr, size_t channels, size_t room)
      : soxr_(std::move(soxr)),
        channels_(channels),
        room_(room),
        block_(channels, std::vector<double>(room)),
        in_(channels),
        out_(channels) {}

  std::unique_ptr<soxr, SoxrDeleter> soxr_;
  size_t channels_;
  size_t room_;
  std::vector<std::vector<double>> block_;
  std::vector<const double*> in_;
  std::vector<double*> out_;
};

// The resampled stream of `frames` input frames cut or padded to exactly `expected` frames, handed
// on in batches: `fill` gives the next input block (planar, as many frames as the block's vectors
// hold, fewer only at the end), `take` receives output frames [0, count) of a planar batch.
using InputFill = std::function<Result<size_t>(std::vector<std::vector<double>>& block)>;
using OutputTake = std::function<Result<void>(const std::vector<std::vector<double>>& block, size_t count)>;

// Runs in three stages: every input block goes through the converter, the converter is drained,
// and zeros fill what is still short. `take` thus receives exactly `expected` frames on success,
// which the callers rely on because they fix chunk sizes and frame counts before any sample is
// converted.
Result<void> resample_stream(uint32_t from, uint32_t to, size_t channels, uint64_t frames, uint64_t expected,
                             const InputFill& fill, const OutputTake& take) {
  // An empty sound succeeds without a converter and without a call to `fill` or `take`.
  if (channels == 0 || frames == 0) return {};
  auto resampler = Resampler::create(from, to, channels);
  if (!resampler) return tl::unexpected(resampler.error());
  uint64_t given = 0;
  auto emit = [&](const std::vector<std::vector<double>>& block, size_t produced) -> Result<void> {
    // `given` never passes `expected`, so the subtraction cannot wrap. With 10 frames still due
    // and a batch of 64, 10 are handed on and the rest dropped; later batches then count 0.
    const auto count = static_cast<size_t>(std::min<uint64_t>(produced, expected - given));
    if (count == 0) return {};
    given += count;
    return take(block, count);
  };
  const size_t block = block_frames(channels);
  std::vector<std::vector<double>> input(channels, std::vector<double>(block));
  std::vector<const double*> pointers(channels);
  for (uint64_t position = 0; position < frames;) {
    auto length = fill(input);
    if (!length) return tl::unexpected(length.error());
    // Input that ends before `frames` is no error here: the drain and the zeros below still bring
    // the output to its full length.
    if (*length == 0) break;
    for (size_t c = 0; c < channels; ++c) pointers[c] = input[c].data();
    if (auto fed = resampler->feed(pointers, *length, emit); !fed) return fed;
    position += *length;
  }
  // Stops as soon as enough frames are out, even if the converter holds more, or when it has no
  // more to give.
  while (given < expected) {
    auto produced = resampler->drain(emit);
    if (!produced) return tl::unexpected(produced.error());
    if (*produced == 0) break;
  }
  // The converter's tail can fall short of the expected length by a frame or so: zeros make it up.
  std::vector<std::vector<double>> zeros(channels, std::vector<double>(block, 0.0));
  while (given < expected) {
    const auto count = static_cast<size_t>(std::min<uint64_t>(block, expected - given));
    given += count;
    if (auto taken = take(zeros, count); !taken) return taken;
  }
  return {};
}

// Channels one converter resamples at a time: it keeps tens of kilobytes of state per channel, so
// a file of more channels is resampled a group at a time, each group's output parked in a scratch
// file until the groups are interleaved again.
constexpr size_t kGroupChannels = 256;
// Raw bytes read at once (whole frames, at least one).
constexpr uint64_t kReadBytes = uint64_t{1} << 20;
// Samples of every channel gathered at once from the scratch file.
constexpr size_t kInterleaveSamples = size_t{1} << 19;

// A file of 64-bit floats beside a staged file, unlinked as soon as it is open, so nothing of it
// outlives the conversion.
class ScratchFile {
 public:
  static Result<ScratchFile> create(const fs::path& beside) {
    const fs::path path = codecs::staging_path(beside);
    // O_EXCL makes an entry that already exists at the path an error instead of opening it, and
    // mode 0600 keeps the samples to the owner. Once unlinked, the file lives on through its
    // descriptor alone, and the system reclaims the space when that closes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail_text(codecs::os_error_text(errno));
    ::unlink(path.c_str());
    return ScratchFile(codecs::UniqueFd(fd));
  }
  // `at` counts doubles, not bytes: 3 means byte 24. The values are stored in the machine's own
  // byte order, as only this process reads them back.
  Result<void> write(uint64_t at, std::span<const double> values) const {
    return codecs::pwrite_all(
        fd_.get(), {reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(double)},
        at * sizeof(double));
  }
  Result<void> read(uint64_t at, std::span<double> values) const {
    const size_t size = values.size() * sizeof(double);
    auto got =
        codecs::pread_some(fd_.get(), at * sizeof(double), reinterpret_cast<uint8_t*>(values.data()), size);
    if (!got) return tl::unexpected(got.error());
    // Fewer bytes than asked for is an error, so a part of a region that was not written cannot
    // pass as samples.
    if (*got < size) return codecs::fail_short_read();
    return {};
  }

 private:
  explicit ScratchFile(codecs::UniqueFd fd) : fd_(std::move(fd)) {}
  codecs::UniqueFd fd_;
};

// Raw samples in, raw samples out: decoding each sample, resampling and storing it in the same
// layout with the dither, in pieces. With a scratch folder (a staged file's), more than
// kGroupChannels channels are resampled group by group through a scratch file there.
struct RawResampling {
  // Only a reference, so the source must outlive this object. The users of the struct initialise
  // it by position, so reordering the fields would change their meaning.
  const codecs::ByteSource& file;
  // Byte offset of the first sample in `file`.
  uint64_t samples_at = 0;
  uint16_t channels = 0;
  codecs::SampleLayout layout;
  uint64_t frames = 0;
  uint32_t from = 0;
  uint32_t to = 0;
  // Left empty, it forbids a scratch file: all channels then go through one converter, however
  // many there are.
  fs::path scratch_beside = {};

  uint64_t frame_bytes() const { return layout.sample_bytes() * channels; }
  // Callers write this count into headers and chunk sizes ahead of the samples, so it must be the
  // same `expected` that resample_stream is given.
  uint64_t expected() const { return frames == 0 || channels == 0 ? 0 : rescale_position(frames, from, to); }

  Result<void> write(codecs::PieceSink& out) const {
    // Exactly 256 channels still go through one converter; 257 need two groups.
    if (channels <= kGroupChannels || scratch_beside.empty()) return write_at_once(out);
    return write_by_groups(out);
  }

 private:
  // Frames [first, first + count) of channels [channel, channel + block.size()) into the block's
  // vectors, read in pieces of whole frames.
  Result<void> decode(uint64_t first, size_t count, size_t channel, std::vector<std::vector<double>>& block,
                      std::vector<uint8_t>& raw) const {
    const uint64_t b = layout.sample_bytes();
    const uint64_t stride = frame_bytes();
    // Stereo 24-bit has a stride of 6 bytes, so 1048576 / 6 = 174762 frames are read at once. A
    // frame larger than kReadBytes is read alone. The stride is not 0 for want of channels,
    // because resample_stream returns before it calls `fill` for a sound without any.
    const auto per_read = static_cast<size_t>(std::max<uint64_t>(kReadBytes / stride, 1));
    for (size_t done = 0; done < count;) {
      const size_t length = std::min(per_read, count - done);
      raw.resize(length * stride);
      if (auto read = file.read_exact(samples_at + (first + done) * stride, raw.data(), raw.size()); !read)
        return read;
      // Whole frames are read even for one group, and its samples picked out by stride: with
      // 2-byte samples and a group from channel 256, the second vector starts at byte (256 + 1) ×
      // 2 = 514 of each frame.
      for (size_t c = 0; c < block.size(); ++c)
        codecs::decode_samples(layout, raw.data() + (channel + c) * b, stride, length,
                               block[c].data() + done);
      done += length;
    }
    return {};
  }

  // Frames [0, count) of every channel, dithered and stored in frame order.
  // The dither draws in frame order, so the dithered values are laid out interleaved first.
  Result<void> store(const std::vector<std::vector<double>>& block, size_t count, Dither& dither,
                     std::vector<double>& dithered, std::vector<uint8_t>& stored,
                     codecs::PieceSink& out) const {
    // `block` must hold a vector for every channel of the file here, not just for one group.
    const uint64_t b = layout.sample_bytes();
    dithered.resize(count * channels);
    for (size_t f = 0; f < count; ++f)
      for (uint16_t c = 0; c < channels; ++c) dithered[f * channels + c] = dither.apply(block[c][f]);
    stored.assign(count * channels * b, 0);
    codecs::encode_samples(layout, dithered.data(), dithered.size(), stored.data(), b);
    return out.append(stored);
  }

  Result<void> write_at_once(codecs::PieceSink& out) const {
    std::vector<uint8_t> raw;
    uint64_t position = 0;
    auto fill = [&](std::vector<std::vector<double>>& block) -> Result<size_t> {
      // Only the last block is shorter than the vectors, which is how `fill` must behave.
      const auto length = static_cast<size_t>(std::min<uint64_t>(block.front().size(), frames - position));
      if (auto read = decode(position, length, 0, block, raw); !read) return tl::unexpected(read.error());
      position += length;
      return length;
    };
    // Made once, outside `take`, so that the noise runs on from batch to batch and doesn't depend
    // on how large the batches are.
    Dither dither(layout);
    std::vector<double> dithered;
    std::vector<uint8_t> stored;
    auto take = [&](const std::vector<std::vector<double>>& block, size_t count) {
      return store(block, count, dither, dithered, stored, out);
    };
    return resample_stream(from, to, channels, frames, expected(), fill, take);
  }

  // Each group's output goes to its own region of the scratch file (expected frames of its
  // channels, interleaved); then pieces of every region are gathered and stored as one pass would.
  Result<void> write_by_groups(codecs::PieceSink& out) const {
    // First each group is resampled alone and parked, which reads the source once per group; then
    // the groups are merged piece by piece. Dithering waits for the merge because its draws go
    // frame by frame across all channels.
    auto scratch = ScratchFile::create(scratch_beside);
    if (!scratch) return tl::unexpected(scratch.error());
    const uint64_t total = expected();
    std::vector<uint8_t> raw;
    std::vector<double> part;
    for (size_t first = 0; first < channels; first += kGroupChannels) {
      const size_t group = std::min<size_t>(kGroupChannels, channels - first);
      // In doubles. With 300 channels and 1000 output frames, the first group fills 0 to 256000
      // and the second, of 44 channels, starts at 1000 × 256 = 256000 and ends at 300000, so the
      // regions neither overlap nor leave gaps.
      const uint64_t region = total * first;
      uint64_t position = 0;
      uint64_t written = 0;
      auto fill = [&](std::vector<std::vector<double>>& block) -> Result<size_t> {
        const auto length = static_cast<size_t>(std::min<uint64_t>(block.front().size(), frames - position));
        if (auto read = decode(position, length, first, block, raw); !read)
          return tl::unexpected(read.error());
        position += length;
        return length;
      };
      auto take = [&](const std::vector<std::vector<double>>& block, size_t count) -> Result<void> {
        part.resize(count * group);
        for (size_t f = 0; f < count; ++f)
          for (size_t c = 0; c < group; ++c) part[f * group + c] = block[c][f];
        if (auto put = scratch->write(region + written * group, part); !put) return put;
        written += count;
        return {};
      };
      // Every group is given the same `frames` and `total`, so all regions have the same number of
      // frames and stay aligned with each other.
      if (auto resampled = resample_stream(from, to, group, frames, total, fill, take); !resampled)
        return resampled;
    }
    // 300 channels give pieces of 524288 / 300 = 1747 frames, which bounds the memory for `block`;
    // the lower bound keeps the loop moving.
    const size_t piece = std::max<size_t>(kInterleaveSamples / channels, 1);
    std::vector<std::vector<double>> block(channels, std::vector<double>(piece));
    Dither dither(layout);
    std::vector<double> dithered;
    std::vector<uint8_t> stored;
    for (uint64_t done = 0; done < total;) {
      const auto count = static_cast<size_t>(std::min<uint64_t>(piece, total - done));
      for (size_t first = 0; first < channels; first += kGroupChannels) {
        const size_t group = std::min<size_t>(kGroupChannels, channels - first);
        part.resize(count * group);
        // The same addressing as the parking step: the start of the group's region, then `done`
        // frames of `group` samples.
        if (auto read = scratch->read(total * first + done * group, part); !read) return read;
        for (size_t f = 0; f < count; ++f)
          for (size_t c = 0; c < group; ++c) block[first + c][f] = part[f * group + c];
      }
      if (auto put = store(block, count, dither, dithered, stored, out); !put) return put;
      done += count;
    }
    return {};
  }
};

// A chunk whose body is rewritten from its bytes when the file is planned.
Result<FormChunk> changed_chunk(const codecs::ByteSource& file, const ChunkSpan& chunk,
                                const std::function<std::vector<uint8_t>(std::vector<uint8_t>)>& change) {
  // Loads the whole body and applies `change` at once, during planning, so a lambda passed here
  // may capture locals by reference.
  auto body = read_chunk_body(file, chunk);
  if (!body) return tl::unexpected(body.error());
  return bytes_chunk(chunk.id, change(std::move(*body)));
}

// A "LIST" chunk: an "adtl" list with its ltxt lengths rescaled, any other copied as it is.
Result<FormChunk> rescaled_list(const codecs::ByteSource& file, const ChunkSpan& chunk, uint32_t from,
                                uint32_t to) {
  // Only the four type bytes are read to decide, so a list of another type isn't loaded to be
  // changed. A list too short to have a type is copied too.
  std::array<uint8_t, 4> type{};
  if (chunk.size >= 4) {
    if (auto read = file.read_exact(chunk.offset, type.data(), type.size()); !read)
      return tl::unexpected(read.error());
  }
  if (chunk.size < 4 || codecs::as_text(type) != "adtl") return copied_chunk(file, chunk);
  return changed_chunk(file, chunk,
                       [&](std::vector<uint8_t> data) { return rescale_ltxt_lengths(data, from, to); });
}

// Plans every chunk first and writes afterwards, so sizes and header fields are settled before the
// first byte goes out. `old_rate` and `new_frames` are set on the way for the caller.
Result<void> downsample_wav(const codecs::SourceWatch& watch, uint32_t target, const fs::path& staged,
                            uint64_t& new_frames, uint32_t& old_rate) {
  const codecs::ByteSource& file = watch.bytes();
  auto wave = read_wave_spans(file);
  if (!wave) return tl::unexpected(wave.error());
  std::span<const uint8_t> fmt = wave->format_body;
  if (fmt.size() < 16) return fail_text("fmt chunk too small");
  uint16_t channels = codecs::read_u16(fmt, 2, false);
  uint16_t block_align = codecs::read_u16(fmt, 12, false);
  // The zero test comes first because the remainder divides by `channels`. Stereo with a block of
  // 6 bytes passes; a block of 5 cannot be split evenly and is refused.
  if (channels == 0 || block_align == 0 || block_align % channels != 0)
    return fail("Unsupported channel layout ({} channels)", channels);
  old_rate = codecs::read_u32(fmt, 4, false);
  if (auto rate = check_sample_rate(old_rate); !rate) return rate;
  // An equal rate is refused as well, so the conversion only ever lowers the rate.
  if (old_rate <= target) return fail("Already at {} Hz", old_rate);
  auto format = codecs::read_wav_layout(fmt, 1);
  if (!format) return tl::unexpected(format.error());
  const ChunkSpan* data = first_span(wave->chunks, codecs::chunk_id("data"));
  if (!data) return fail_text("Missing data chunk");
  // The data chunk's writer below refers to this object, which works because the plan is written
  // before the function returns.
  const RawResampling resampling{
      file,   data->offset, format->channels, format->layout, wave_sound(*data, *format).frames, old_rate,
      target, staged};
  new_frames = resampling.expected();
  const uint64_t new_size = new_frames * resampling.frame_bytes();

  std::vector<FormChunk> out;
  bool first_data = true;
  const uint32_t from = old_rate;
  for (const ChunkSpan& chunk : wave->chunks) {
    // Copying is the default; the branches below replace the plan for chunks that depend on the
    // rate or the length. The order of the chunks is kept.
    Result<FormChunk> planned = copied_chunk(file, chunk);
    if (chunk.id == codecs::chunk_id("fmt ")) {
      planned = changed_chunk(file, chunk, [&](std::vector<uint8_t> copy) {
        if (copy.size() >= 16) {
          // The sample rate is at byte 4 and the bytes per second at byte 8: a 4-byte frame at
          // 48000 Hz gives 192000. The block size and bit depth stay, as the sample layout doesn't
          // change.
          codecs::set_u32(copy, 4, target, false);
          codecs::set_u32(copy, 8, static_cast<uint32_t>(codecs::read_u16(copy, 12, false) * target), false);
        }
        return copy;
      });
    } else if (chunk.id == codecs::chunk_id("data")) {
      // The samples come from the first data chunk only; any later one keeps its place with an
      // empty body.
      if (first_data)
        planned = FormChunk{chunk.id, new_size, [&resampling](codecs::PieceSink& sink, uint64_t) {
                              return resampling.write(sink);
                            }};
      else
        planned = bytes_chunk(chunk.id, {});
      first_data = false;
    } else if (chunk.id == codecs::chunk_id("bext") && chunk.size >= 346) {
      // The time reference is a little-endian 64-bit frame count at bytes 338 to 345, hence the
      // minimum size of 346. One hour at 96000 Hz, 345600000 frames, becomes 172800000 at 48000 Hz
      // and so still means one hour.
      planned = changed_chunk(file, chunk, [&](std::vector<uint8_t> copy) {
        uint64_t reference = 0;
        for (int i = 7; i >= 0; --i) reference = reference << 8 | copy[338 + i];
        reference = rescale_position(reference, from, target);
        for (int i = 0; i < 8; ++i) copy[338 + i] = static_cast<uint8_t>(reference >> (8 * i));
        return copy;
      });
    } else if (chunk.id == codecs::chunk_id("cue ")) {
      planned = changed_chunk(
          file, chunk, [&](std::vector<uint8_t> copy) { return rescale_cue_positions(copy, from, target); });
    } else if (chunk.id == codecs::chunk_id("LIST")) {
      planned = rescaled_list(file, chunk, from, target);
    } else if (chunk.id == codecs::chunk_id("iXML")) {
      planned = changed_chunk(file, chunk,
                              [&](std::vector<uint8_t> copy) { return set_ixml_sample_rate(copy, target); });
    } else if (chunk.id == codecs::chunk_id("smpl")) {
      planned = changed_chunk(file, chunk,
                              [&](std::vector<uint8_t> copy) { return rescale_smpl(copy, from, target); });
    } else if (chunk.id == codecs::chunk_id("fact") && chunk.size >= 4) {
      planned = changed_chunk(file, chunk, [&](std::vector<uint8_t> copy) {
        codecs::set_u32(copy, 0, capped(new_frames), false);
        return copy;
      });
    }
    if (!planned) return tl::unexpected(planned.error());
    out.push_back(std::move(*planned));
  }
  return codecs::write_pieces_to_path(staged, [&](codecs::PieceSink& sink) -> Result<void> {
    if (auto written =
            write_form_pieces(codecs::chunk_id("RIFF"), codecs::chunk_id("WAVE"), out, false, sink);
        !written)
      return written;
    // Checked after the last piece, so that an error from the watch fails the whole write.
    return watch.check();
  });
}

Result<void> downsample_aiff(const codecs::SourceWatch& watch, uint32_t target, const fs::path& staged,
                             uint64_t& new_frames, uint32_t& old_rate) {
  const codecs::ByteSource& file = watch.bytes();
  auto form = read_aiff_spans(file);
  if (!form) return tl::unexpected(form.error());
  auto format = codecs::read_aiff_layout(form->format_body, form->is_aifc(), 1);
  if (!format) return tl::unexpected(format.error());
  old_rate = format->sample_rate;
  if (old_rate <= target) return fail("Already at {} Hz", old_rate);
  const ChunkSpan* ssnd = first_span(form->chunks, codecs::chunk_id("SSND"));
  if (!ssnd) return fail_text("Missing SSND chunk");
  auto sound = aiff_sound(file, *ssnd, *format);
  if (!sound) return tl::unexpected(sound.error());
  const RawResampling resampling{
      file, sound->samples_at(), format->channels, format->layout, sound->frames, old_rate, target, staged};
  new_frames = resampling.expected();
  // The SSND body begins with the header that is copied ahead of the samples, so its bytes count
  // towards the size.
  const uint64_t new_size = sound->header + new_frames * resampling.frame_bytes();
  const SoundRegion region = *sound;
  const uint32_t from = old_rate;

  std::vector<FormChunk> out;
  for (const ChunkSpan& chunk : form->chunks) {
    Result<FormChunk> planned = copied_chunk(file, chunk);
    if (chunk.id == codecs::chunk_id("COMM")) {
      planned = changed_chunk(file, chunk, [&](std::vector<uint8_t> copy) {
        // The big-endian frame count is at byte 2 and the rate, a 10-byte extended float, at byte
        // 8, so 18 bytes are needed. A shorter body is kept as it is.
        if (copy.size() >= 18) {
          codecs::set_u32(copy, 2, capped(new_frames), true);
          auto rate = codecs::rate_to_extended(target);
          std::copy(rate.begin(), rate.end(), copy.begin() + 8);
        }
        return copy;
      });
    } else if (chunk.id == codecs::chunk_id("MARK")) {
      planned = changed_chunk(
          file, chunk, [&](std::vector<uint8_t> copy) { return rescale_mark_positions(copy, from, target); });
    } else if (chunk.id == codecs::chunk_id("SSND")) {
      // Every SSND chunk is given the first one's header and the new samples.
      planned = FormChunk{chunk.id, new_size,
                          [&file, region, &resampling](codecs::PieceSink& sink, uint64_t) -> Result<void> {
                            auto header = read_in_pieces(
                                file, region.chunk->offset, region.header,
                                [&](std::span<const uint8_t> piece) { return sink.append(piece); });
                            if (!header) return header;
                            return resampling.write(sink);
                          }};
    } else if (chunk.id == codecs::chunk_id("iXML")) {
      planned = changed_chunk(file, chunk,
                              [&](std::vector<uint8_t> copy) { return set_ixml_sample_rate(copy, target); });
    }
    if (!planned) return tl::unexpected(planned.error());
    out.push_back(std::move(*planned));
  }
  return codecs::write_pieces_to_path(staged, [&](codecs::PieceSink& sink) -> Result<void> {
    if (auto written = write_form_pieces(codecs::chunk_id("FORM"), form->form_type, out, true, sink);
        !written)
      return written;
    return watch.check();
  });
}

// FLAC: a first pass decodes the file for its frame count, a second decodes, resamples and
// encodes it piece by piece with the source's metadata blocks (its cue sheet rescaled).
Result<void> downsample_flac(const fs::path& path, const codecs::SourceWatch& watch, uint32_t target,
                             const fs::path& staged, uint64_t& new_frames, uint32_t& old_rate) {
  auto opened = codecs::open_audio_file(path);
  if (!opened) return tl::unexpected(opened.error());
  auto source = codecs::stream_audio(*opened);
  if (!source) return tl::unexpected(source.error());
  old_rate = (*source)->sample_rate();
  const size_t channels = (*source)->channels();
  if (auto rate = check_sample_rate(old_rate); !rate) return rate;
  if (old_rate <= target) return fail("Already at {} Hz", old_rate);
  // The writer needs the final frame count when it begins, so the whole file is decoded once just
  // to count. A decoding error then shows up before the staged file is written.
  uint64_t frames = 0;
  std::vector<float> piece;
  for (;;) {
    auto more = (*source)->read(piece);
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    frames += channels == 0 ? 0 : piece.size() / channels;
  }
  source->reset();
  const uint32_t from = old_rate;
  auto carried = carried_flac_blocks(watch.bytes(), [&](std::span<const uint8_t> cuesheet) {
    return rescale_flac_cuesheet(cuesheet, from, target);
  });
  if (!carried) return tl::unexpected(carried.error());
  new_frames = frames == 0 || channels == 0 ? 0 : rescale_position(frames, from, target);
  if (!text::is_valid_utf8(staged.native())) return fail_text("Temp path contains invalid UTF-8");

  auto again = codecs::stream_audio(*opened);
  if (!again) return tl::unexpected(again.error());
  // The callback moves the carried metadata blocks into the writer, so it can run only once.
  return codecs::write_pieces_to_path(staged, [&](codecs::PieceSink& sink) -> Result<void> {
    auto writer = codecs::FlacStreamWriter::begin(
        sink, {target, static_cast<uint16_t>(channels), (*again)->sample_format(), new_frames},
        std::move(carried->blocks), carried->had_seek_table);
    if (!writer) return tl::unexpected(writer.error());
    size_t used = 0;  // frames of `piece` already given to the resampler
    bool ended = false;
    // Decoded pieces and converter blocks differ in size, so a piece may be spread over two calls.
    // With pieces of 4608 frames and a block of 8192, the first call takes 4608 and then 3584
    // frames, and the next goes on from `used` = 3584.
    auto fill = [&](std::vector<std::vector<double>>& block) -> Result<size_t> {
      size_t length = 0;
      const size_t room = block.front().size();
      while (length < room && !ended) {
        // Equality means the piece is used up, which also holds for an empty one; `continue` then
        // looks at the new piece afresh, so an empty piece is simply passed over.
        if (used * channels == piece.size()) {
          auto more = (*again)->read(piece);
          if (!more) return tl::unexpected(more.error());
          used = 0;
          if (!*more) {
            ended = true;
            piece.clear();
            break;
          }
          continue;
        }
        const size_t count = std::min(room - length, piece.size() / channels - used);
        for (size_t f = 0; f < count; ++f)
          for (size_t c = 0; c < channels; ++c) block[c][length + f] = piece[(used + f) * channels + c];
        used += count;
        length += count;
      }
      return length;
    };
    // Drops what the counting pass left behind; with `used` at 0 the first call of `fill` then
    // reads a new piece.
    piece.clear();
    std::vector<float> narrow;
    auto take = [&](const std::vector<std::vector<double>>& block, size_t count) -> Result<void> {
      narrow.resize(count * channels);
      for (size_t f = 0; f < count; ++f)
        for (size_t c = 0; c < channels; ++c) narrow[f * channels + c] = static_cast<float>(block[c][f]);
      return (*writer)->write(narrow);
    };
    if (auto resampled = resample_stream(from, target, channels, frames, new_frames, fill, take); !resampled)
      return resampled;
    if (auto finished = (*writer)->finish(); !finished) return finished;
    return watch.check();
  });
}

Result<uint64_t> downsample_one(const fs::path& path, uint32_t target, const fs::path& staged,
                                uint32_t& old_rate) {
  const std::optional<RewriteFormat> format = rewrite_format(path);
  if (!format)
    return fail("Downsampling .{} files isn't supported (WAV, AIFF and FLAC are)", lower_extension(path));
  uint64_t frames = 0;
  auto watch = codecs::SourceWatch::open(path);
  if (!watch) return tl::unexpected(watch.error());
  Result<void> done = watch->vouch(
      *format == RewriteFormat::Flac  ? downsample_flac(path, *watch, target, staged, frames, old_rate)
      : *format == RewriteFormat::Wav ? downsample_wav(*watch, target, staged, frames, old_rate)
                                      : downsample_aiff(*watch, target, staged, frames, old_rate));
  // On failure a half-written staged file is removed, and the error of the removal is ignored so
  // that the first error is the one reported.
  if (!done) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return tl::unexpected(done.error());
  }
  return frames;
}

}  // namespace

// Rounds to the nearest frame, halves upwards: frame 1000 from 48000 to 44100 Hz is 918.75 and
// gives 919. The 128-bit product cannot overflow, and a quotient beyond 64 bits becomes the
// largest value. A `from` of 0 leaves the position unchanged instead of dividing by it.
uint64_t rescale_position(uint64_t old, uint32_t from, uint32_t to) {
  if (from == 0) return old;
  unsigned __int128 value = (static_cast<unsigned __int128>(old) * to + from / 2) / from;
  return value > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(value);
}

Result<std::vector<std::vector<double>>> resample_channels(const std::vector<std::vector<double>>& channels,
                                                           uint32_t from, uint32_t to) {
  size_t frames = channels.empty() ? 0 : channels.front().size();
  // Channels of unequal length are cut to the shortest, so `fill` never reads past the end of one.
  // If that leaves no frames, the result still has one empty vector per channel.
  for (const auto& channel : channels) frames = std::min(frames, channel.size());
  std::vector<std::vector<double>> out(channels.size());
  if (channels.empty() || frames == 0) return out;
  const uint64_t expected = rescale_position(frames, from, to);
  for (auto& channel : out) channel.reserve(static_cast<size_t>(expected));
  size_t position = 0;
  auto fill = [&](std::vector<std::vector<double>>& block) -> Result<size_t> {
    const size_t length = std::min(block.front().size(), frames - position);
    for (size_t c = 0; c < channels.size(); ++c)
      std::copy_n(channels[c].begin() + static_cast<std::ptrdiff_t>(position), length, block[c].begin());
    position += length;
    return length;
  };
  auto take = [&](const std::vector<std::vector<double>>& block, size_t count) -> Result<void> {
    for (size_t c = 0; c < channels.size(); ++c)
      out[c].insert(out[c].end(), block[c].begin(), block[c].begin() + static_cast<std::ptrdiff_t>(count));
    return {};
  };
  if (auto resampled = resample_stream(from, to, channels.size(), frames, expected, fill, take); !resampled)
    return tl::unexpected(resampled.error());
  return out;
}

Result<ResampledRaw> resample_raw_samples(std::span<const uint8_t> samples, uint16_t channels,
                                          const codecs::SampleLayout& layout, uint64_t frames, uint32_t from,
                                          uint32_t to) {
  const uint64_t frame_bytes = layout.sample_bytes() * channels;
  if (frame_bytes == 0) return ResampledRaw{};
  const codecs::ByteSource bytes(samples);
  // The frame count is limited to the whole frames in the buffer: 10 bytes with 4-byte frames hold
  // 2, even if 5 are claimed. No scratch folder is given, so the work stays in memory.
  const RawResampling resampling{
      bytes, 0, channels, layout, std::min<uint64_t>(frames, samples.size() / frame_bytes), from, to};
  codecs::MemorySink sink;
  if (auto written = resampling.write(sink); !written) return tl::unexpected(written.error());
  return ResampledRaw{std::move(sink).take(), resampling.expected()};
}

std::vector<uint8_t> rescale_cue_positions(std::span<const uint8_t> cue, uint32_t from, uint32_t to) {
  std::vector<uint8_t> out = copy_of(cue);
  uint32_t count = cue.size() >= 4 ? codecs::read_u32(cue, 0, false) : 0;
  // Entries of 24 bytes follow the 4-byte count, and the position and sample offset of entry i are
  // at 8 + 24i and 24 + 24i. The size test stops a count that claims more entries than the body
  // holds; what remains is copied as it was.
  for (uint64_t i = 0; i < count && 24 * i + 28 <= cue.size(); ++i)
    for (size_t at : {static_cast<size_t>(8 + 24 * i), static_cast<size_t>(24 + 24 * i)})
      codecs::set_u32(out, at, capped(rescale_position(codecs::read_u32(cue, at, false), from, to)), false);
  return out;
}

std::vector<uint8_t> rescale_ltxt_lengths(std::span<const uint8_t> list, uint32_t from, uint32_t to) {
  std::vector<uint8_t> out = copy_of(list);
  if (list.size() < 4 || codecs::as_text(list.first(4)) != "adtl") return out;
  size_t offset = 4;
  while (offset + 8 <= list.size()) {
    uint32_t size = codecs::read_u32(list, offset + 4, false);
    // Behind the 8-byte header come a 4-byte cue id and the length in frames at offset 12, so the
    // body needs at least 8 bytes.
    if (size > 7 && codecs::as_text(list.subspan(offset, 4)) == "ltxt" && offset + 16 <= list.size())
      codecs::set_u32(out, offset + 12,
                      capped(rescale_position(codecs::read_u32(list, offset + 12, false), from, to)), false);
    // Bodies of odd size are padded: a size of 5 moves on by 8 + 5 + 1 = 14. The sum is made in 64
    // bits so that a huge size ends the walk instead of wrapping.
    uint64_t next = static_cast<uint64_t>(offset) + 8 + size + (size & 1);
    if (next > list.size()) break;
    offset = static_cast<size_t>(next);
  }
  return out;
}

std::vector<uint8_t> rescale_mark_positions(std::span<const uint8_t> mark, uint32_t from, uint32_t to) {
  std::vector<uint8_t> out = copy_of(mark);
  uint16_t count = mark.size() >= 2 ? codecs::read_u16(mark, 0, true) : 0;
  size_t offset = 2;
  // A marker is a 2-byte id, a 4-byte position and a name led by its length byte, so 7 bytes must
  // be left to read one.
  for (; count > 0 && offset + 7 <= mark.size(); --count) {
    codecs::set_u32(out, offset + 2,
                    capped(rescale_position(codecs::read_u32(mark, offset + 2, true), from, to)), true);
    size_t length = mark[offset + 6];
    // The length byte and name together are padded to an even size: a name of 4 takes 7 + 4 + 1 =
    // 12 bytes, a name of 3 takes 10.
    offset += 7 + length + (length % 2 == 0 ? 1 : 0);
  }
  return out;
}

std::vector<uint8_t> rescale_smpl(std::span<const uint8_t> smpl, uint32_t from, uint32_t to) {
  std::vector<uint8_t> out = copy_of(smpl);
  if (smpl.size() < 36) return out;
  // The sample period is in nanoseconds per frame, so it scales the other way.
  codecs::set_u32(out, 8, capped(rescale_position(codecs::read_u32(smpl, 8, false), to, from)), false);
  uint32_t loops = codecs::read_u32(smpl, 28, false);
  // Loops of 24 bytes follow the 36-byte header, with start and end frames at 8 and 12 within
  // each: bytes 44 and 48 for the first. A count too large for the body stops at the last whole
  // loop.
  for (uint64_t i = 0; i < loops && 36 + 24 * (i + 1) <= smpl.size(); ++i)
    for (size_t at : {static_cast<size_t>(36 + 24 * i + 8), static_cast<size_t>(36 + 24 * i + 12)})
      codecs::set_u32(out, at, capped(rescale_position(codecs::read_u32(smpl, at, false), from, to)), false);
  return out;
}

std::vector<uint8_t> set_ixml_sample_rate(std::span<const uint8_t> ixml, uint32_t rate) {
  std::string text = text::utf8_lossy(ixml);
  const std::string open = "<FILE_SAMPLE_RATE>";
  const std::string close = "</FILE_SAMPLE_RATE>";
  size_t opening = text.find(open);
  size_t closing = text.find(close);
  // Without both tags in order the original bytes are returned, not the text made from them.
  // Otherwise whatever stands between the first pair is replaced by the new rate.
  if (opening == std::string::npos || closing == std::string::npos || opening >= closing)
    return copy_of(ixml);
  std::string result = text.substr(0, opening + open.size()) + std::to_string(rate) + text.substr(closing);
  return {result.begin(), result.end()};
}

std::optional<std::vector<uint8_t>> rescale_flac_cuesheet(std::span<const uint8_t> cuesheet, uint32_t from,
                                                          uint32_t to) {
  constexpr size_t kLeadIn = 128, kFlags = 136, kTrackCount = 395, kTracks = 396;
  constexpr size_t kTrackBytes = 36, kIndexBytes = 12;
  constexpr uint64_t kMaxOffset = std::numeric_limits<uint64_t>::max();
  // None for a block too short for its fixed part, and for one with the top flag bit set, which
  // marks a CD cue sheet in FLAC.
  if (cuesheet.size() < kTracks || (cuesheet[kFlags] & 0x80) != 0) return std::nullopt;
  auto read_u64 = [&](size_t at) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value = value << 8 | cuesheet[at + i];
    return value;
  };
  std::vector<uint8_t> out = copy_of(cuesheet);
  auto write_u64 = [&](size_t at, uint64_t value) {
    for (size_t i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  };
  write_u64(kLeadIn, rescale_position(read_u64(kLeadIn), from, to));
  size_t at = kTracks;
  for (unsigned track = 0; track < cuesheet[kTrackCount]; ++track) {
    if (at + kTrackBytes > cuesheet.size()) return std::nullopt;
    const uint64_t offset = read_u64(at);
    const uint64_t new_offset = rescale_position(offset, from, to);
    write_u64(at, new_offset);
    // The last byte of a track's 36 holds its number of index points, which follow the track
    // directly at 12 bytes each.
    const unsigned indices = cuesheet[at + kTrackBytes - 1];
    at += kTrackBytes;
    for (unsigned index = 0; index < indices; ++index, at += kIndexBytes) {
      if (at + kIndexBytes > cuesheet.size()) return std::nullopt;
      // Index offsets count from their track's offset; the absolute frame is what is rescaled.
      const uint64_t relative = read_u64(at);
      const uint64_t absolute = relative > kMaxOffset - offset ? kMaxOffset : offset + relative;
      // Rescaling the absolute frame avoids rounding twice. Halving the rate with track offset 1
      // and index offset 1, absolute frame 2 becomes 1 and the track 1, so the index gets 0;
      // rescaling the index alone would give 1 and land on frame 2. The difference cannot go below
      // 0, because a later frame never rescales to an earlier one.
      write_u64(at, rescale_position(absolute, from, to) - new_offset);
    }
  }
  return out;
}

Result<RewriteOutcome> downsample_file_job(DownsampleContext& context, const DownsampleJob& job,
                                           uint64_t id) {
  const std::string& path = job.path;
  // The atomic increment gives each concurrent job its own number; the third of 8 reports 300 / 8
  // = 37 percent.
  uint64_t n = context.started.fetch_add(1) + 1;
  const std::string name = fs::path(path).filename().string();
  app::report_search_progress(context.sink, "Downsampling",
                              static_cast<unsigned>(n * 100 / std::max<uint64_t>(context.total, 1)),
                              text::is_valid_utf8(name) ? name : "");
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return fail("{}: file not found", path);
  if (job.rate == 0) return fail("{}: Can't resample to 0 Hz", path);

  std::vector<fs::path> files;
  // A file that belongs to a split set brings in all its members, and the set succeeds or fails as
  // one.
  if (auto members = split::monoset_siblings(path))
    files = *members;
  else
    files.push_back(path);

  RewriteOutcome outcome{id, {}};
  uint64_t first_frames = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path& file = files[i];
    fs::path staged = codecs::staging_path(file);
    uint32_t old_rate = 0;
    auto frames =
        app::run_file_job(file.string(), [&] { return downsample_one(file, job.rate, staged, old_rate); });
    // The failed file's own staged copy is removed by downsample_one; this loop removes those of
    // the files finished before it.
    if (!frames) {
      for (const StagedFile& done : outcome.staged) {
        std::error_code ignored;
        fs::remove(done.staged, ignored);
      }
      return fail("{}: {}{}", file.string(), frames.error().message,
                  files.size() >= 2 ? " (split set left as it was)" : "");
    }
    outcome.staged.push_back({file.string(), staged});
    logging::logger("velmara_lib::database")
        .info("Downsampled {}: {} → {} Hz", file.string(), old_rate, job.rate);
    // The first file's frame count stands for the whole set in the results.
    if (i == 0) first_frames = *frames;
  }
  {
    // Jobs share the results map, so it is changed under the lock, and only once every file has
    // been converted.
    std::lock_guard hold(context.results_lock);
    context.results[id] = {job.rate, first_frames};
  }
  return outcome;
}

}  // namespace velmara::rewrite

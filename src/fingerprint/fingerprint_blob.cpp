// "FPZ1" encoding and the decoders of both stored layouts. A decoder appends one fingerprint's
// arrays to a sink (a Fingerprint or a block of DecodedFingerprints) and takes it back out
// again when the blob turns out unusable, so the bulk decoder needs no per-file vectors.
#include "fingerprint/fingerprint_blob.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "fingerprint/raw_deflate.h"

namespace velmara::fingerprint {
namespace {

constexpr std::array<uint8_t, 4> kMagic = {'F', 'P', 'Z', '1'};
// A block is both the unit of parallel work and the unit of storage: 130 requests make 3 blocks,
// the last holding 2.
constexpr std::size_t kRequestsPerBlock = 64;

// Reads byte by byte, so the result depends on neither the host's byte order nor the alignment of
// the blob.
uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void append_u32(std::vector<uint8_t>& out, uint32_t value) {
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(value >> (8 * b)));
}

void write_u32(uint8_t* out, uint32_t value) {
  for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(value >> (8 * b));
}

uint64_t loud_byte_count(uint64_t frames) {
  return (frames + 7) / 8;
}

// Appends `n` loud bits from `bytes` (least significant bit first) as whole 64-bit words,
// with the bits past n cleared.
template <class Sink>
void append_loud(Sink& sink, const uint8_t* bytes, uint64_t n) {
  // A fingerprint starts on a fresh word, even when several share one sink. For n = 70 this adds 2
  // words and reads 9 bytes, and the mask at the end clears the 2 spare bits of the ninth. Those
  // bits must be zero because the loud frames are later counted over whole words.
  const uint64_t words = (n + 63) / 64;
  const std::size_t start = sink.loud_words.size();
  sink.loud_words.resize(start + words, 0);
  const uint64_t byte_count = loud_byte_count(n);
  for (uint64_t b = 0; b < byte_count; ++b)
    sink.loud_words[start + b / 8] |= static_cast<uint64_t>(bytes[b]) << (8 * (b % 8));
  if (n % 64 != 0) sink.loud_words.back() &= (uint64_t{1} << (n % 64)) - 1;
}

std::size_t popcount_words(std::span<const uint64_t> words) {
  std::size_t count = 0;
  for (uint64_t w : words) count += std::popcount(w);
  return count;
}

// The sink's array sizes before a fingerprint is appended: the point to cut back to on failure,
// and the offsets at which the new data starts.
struct SinkMark {
  std::size_t frames;
  std::size_t loud_words;
  std::size_t weak;
};

template <class Sink>
SinkMark mark(const Sink& sink) {
  return {sink.frames.size(), sink.loud_words.size(), sink.weak.size()};
}

template <class Sink>
bool roll_back(Sink& sink, const SinkMark& at) {
  sink.frames.resize(at.frames);
  sink.loud_words.resize(at.loud_words);
  sink.weak.resize(at.weak);
  return false;
}

// The current layout; `keep` weak indices per frame are appended.
template <class Sink>
bool decode_fpz1(std::span<const uint8_t> blob, std::size_t keep, std::vector<uint8_t>& payload, Sink& sink) {
  if (blob.size() < 8) return false;
  const uint64_t n = read_u32(blob.data() + 4);
  // The payload is four runs in a row: 4 bytes per frame of frame deltas, 4 of mask deltas, 2 of
  // order words, then the loud bits. For 100 frames that is 1000 + 13 = 1013 bytes. The arithmetic
  // is 64-bit, so the largest possible count does not overflow.
  const uint64_t expected = 10 * n + loud_byte_count(n);
  std::size_t length = 0;
  // The inflated length must match the header's count exactly. All the reads below rely on this
  // for their bounds, and the sink is not touched until it has passed.
  if (inflate_raw_into(blob.subspan(8), expected, payload, length) != InflateStatus::complete ||
      length != expected)
    return false;
  const SinkMark at = mark(sink);
  const uint8_t* frame_deltas = payload.data();
  const uint8_t* mask_deltas = payload.data() + 4 * n;
  const uint8_t* orders = payload.data() + 8 * n;
  const std::size_t weak_bytes = weak_bytes_per_frame(keep);
  sink.frames.resize(at.frames + n);
  sink.weak.resize(at.weak + weak_bytes * n);
  uint32_t* frames = sink.frames.data() + at.frames;
  uint8_t* weak = sink.weak.data() + at.weak;
  uint32_t frame = 0;
  uint32_t mask = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Both runs hold the XOR with the previous frame's value, starting from zero, so the running
    // values must be updated for all frames in order, even when no weak bits are kept.
    frame ^= read_u32(frame_deltas + 4 * i);
    mask ^= read_u32(mask_deltas + 4 * i);
    frames[i] = frame;
    // The mask's set bits, ascending; it must have exactly 8.
    std::array<uint8_t, 8> sorted;
    uint32_t rest = mask;
    std::size_t count = 0;
    // Clearing the lowest set bit each time yields the positions in ascending order. The loop
    // stops at 8, so a mask with 9 bits leaves a remainder and one with 7 gives a short count; the
    // next test refuses both.
    for (; rest != 0 && count < 8; rest &= rest - 1)
      sorted[count++] = static_cast<uint8_t>(std::countr_zero(rest));
    if (count != 8 || rest != 0) return roll_back(sink, at);
    // Comes after the mask test, so whether a blob is accepted does not depend on how many weak
    // bits the caller wants.
    if (keep == 0) continue;
    const unsigned word = static_cast<unsigned>(orders[2 * i]) | static_cast<unsigned>(orders[2 * i + 1])
                                                                     << 8;
    // Each 3-bit field is a place in the ascending list. The word 396 gives places 4, 1 and 6;
    // with bits 1, 3, 5, 7, 9, 12, 20, 30 the weakest three are then 9, 3 and 20.
    const std::array<unsigned, 3> first = {word & 7u, (word >> 3) & 7u, (word >> 6) & 7u};
    // Distinct places fill 8 entries, but a damaged order word can repeat one: three equal places
    // give 3 + 7 = 10, which still fits.
    std::array<uint8_t, 11> weakest;
    std::size_t placed = 0;
    for (unsigned position : first) weakest[placed++] = sorted[position];
    // Only the first three ranks are stored, so the other five follow in ascending bit order, not
    // by weakness.
    for (unsigned position = 0; position < 8; ++position)
      if (position != first[0] && position != first[1] && position != first[2])
        weakest[placed++] = sorted[position];
    pack_weak_bits(weakest, std::min<std::size_t>(keep, 8), weak + weak_bytes * i);
  }
  append_loud(sink, payload.data() + 10 * n, n);
  return true;
}

// The older uncompressed layout: n, plain frames, 5 packed weak bytes per frame, loud bits.
template <class Sink>
bool decode_legacy(std::span<const uint8_t> blob, std::size_t keep, Sink& sink) {
  const uint64_t n = read_u32(blob.data());
  // The exact size is the sole structural check of this layout, and the reads below depend on it:
  // 100 frames need 4 + 900 + 13 = 917 bytes. It runs before the sink is touched, so failing needs
  // no rollback.
  if (blob.size() != 4 + 9 * n + loud_byte_count(n)) return false;
  const std::size_t frames_at = sink.frames.size();
  const std::size_t weak_at = sink.weak.size();
  const std::size_t weak_bytes = weak_bytes_per_frame(keep);
  sink.frames.resize(frames_at + n);
  sink.weak.resize(weak_at + weak_bytes * n);
  for (uint64_t i = 0; i < n; ++i) sink.frames[frames_at + i] = read_u32(blob.data() + 4 + 4 * i);
  const uint8_t* weak = blob.data() + 4 + 4 * n;
  for (uint64_t i = 0; keep != 0 && i < n; ++i) {
    uint64_t value = 0;
    // Eight 5-bit indices fill the 40 bits of 5 bytes, so an index may cross a byte border: the
    // second takes bits 5 to 9, from bytes 0 and 1.
    for (int b = 0; b < 5; ++b) value |= static_cast<uint64_t>(weak[5 * i + b]) << (8 * b);
    std::array<uint8_t, 8> indices;
    for (int j = 0; j < 8; ++j) indices[j] = static_cast<uint8_t>((value >> (5 * j)) % 32);
    pack_weak_bits(indices, std::min<std::size_t>(keep, 8), sink.weak.data() + weak_at + weak_bytes * i);
  }
  append_loud(sink, blob.data() + 4 + 9 * n, n);
  return true;
}

// Appends the blob's fingerprint to the sink when it is usable; leaves the sink as it was otherwise.
template <class Sink>
bool decode_into(std::span<const uint8_t> blob, std::size_t keep, std::vector<uint8_t>& payload, Sink& sink) {
  if (blob.size() < 4) return false;
  // Callers that record the number of weak bits per frame must apply this same clamp, or they
  // would unpack the lists with the wrong width.
  keep = std::min<std::size_t>(keep, kWeakBitsComputed);
  const SinkMark at = mark(sink);
  // The older layout has no marker and starts with its frame count. A count that looked like the
  // magic would mean about 828 million frames, a blob of over 7 GB.
  const bool read = std::equal(kMagic.begin(), kMagic.end(), blob.begin())
                        ? decode_fpz1(blob, keep, payload, sink)
                        : decode_legacy(blob, keep, sink);
  if (!read) return false;
  // Counts just the words this blob added, since the sink may already hold other fingerprints.
  const auto loud = std::span<const uint64_t>(sink.loud_words).subspan(at.loud_words);
  if (popcount_words(loud) < kMinLoudFrames) return roll_back(sink, at);
  return true;
}

// The most frames a stored blob can decode to, from its length: the exact count of the older
// layout, and for "FPZ1" the header's count capped by what its deflate data can expand to
// (at most 1032 bytes per byte), so a lying header reserves little.
uint64_t frames_at_most(std::span<const uint8_t> blob) {
  if (blob.size() < 4) return 0;
  if (std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
    if (blob.size() < 8) return 0;
    // A frame takes at least 10 payload bytes, hence the division. The deflate data is the size
    // less 8, and one byte is added as slack: a 108-byte blob is capped at 101 * 1032 / 10 = 10423
    // frames. The size test above keeps the subtraction from wrapping.
    return std::min<uint64_t>(read_u32(blob.data() + 4), (blob.size() - 7) * 1032 / 10);
  }
  const uint64_t n = read_u32(blob.data());
  return blob.size() == 4 + 9 * n + loud_byte_count(n) ? n : 0;
}

template <class T>
void shrink_when_loose(std::vector<T>& values) {
  // Slack of up to an eighth of the contents is left alone: with 800 values, 100 spare places stay
  // and 101 trigger the copy.
  if (values.capacity() - values.size() > values.size() / 8) values.shrink_to_fit();
}

// Moves a decoded block's frames and weak lists to the spill, leaving its loud words; false, with
// the block as it was, when the spill cannot take them.
bool spill_block(FrameSpill& spill, DecodedFingerprints::Block& block,
                 std::span<DecodedFingerprints::Entry> entries, SpillPlan& plan) {
  // Both appends must succeed before an entry or the block is changed, which is what lets a
  // failure leave the block usable in memory.
  const auto frames_at = spill.append(std::as_bytes(std::span(block.frames)));
  const auto weak_at = frames_at ? spill.append(std::as_bytes(std::span(block.weak))) : frames_at;
  if (!frames_at || !weak_at) {
    plan.spill_failed(frames_at ? weak_at.error() : frames_at.error());
    return false;
  }
  for (DecodedFingerprints::Entry& entry : entries) {
    if (entry.state != SavedFingerprint::decoded) continue;
    // Offsets in the spill are in bytes, so the frame offset is scaled by 4 while the weak offset
    // already counts bytes. The entry keeps a plain pointer to the spill, which must therefore
    // outlive it and stay at the same address.
    entry.spilled = {&spill, *frames_at + entry.frame_offset * sizeof(uint32_t), *weak_at + entry.weak_offset,
                     entry.frame_count};
  }
  // Swapping with an empty vector frees the memory; clear() would keep the capacity.
  std::vector<uint32_t>().swap(block.frames);
  std::vector<uint8_t>().swap(block.weak);
  shrink_when_loose(block.loud_words);
  return true;
}

}  // namespace

// Writes the four payload runs that decode_fpz1 reads, then deflates them behind the magic and the
// frame count. A frame needs eight distinct weak indices for the blob to be readable again, as the
// decoder refuses a mask without exactly 8 bits.
std::vector<uint8_t> encode_fingerprint(const Fingerprint& fingerprint) {
  const FingerprintView view = fingerprint.view();
  const std::size_t n = fingerprint.frames.size();
  std::vector<uint8_t> payload(10 * n + loud_byte_count(n));
  uint8_t* frame_deltas = payload.data();
  uint8_t* mask_deltas = frame_deltas + 4 * n;
  uint8_t* orders = frame_deltas + 8 * n;
  uint32_t previous = 0;
  uint32_t previous_mask = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t frame = fingerprint.frames[i];
    // The XOR leaves zero bits wherever neighbouring frames agree; the masks are treated the same
    // way.
    write_u32(frame_deltas + 4 * i, frame ^ previous);
    previous = frame;
    std::array<uint8_t, 8> indices{};
    if (auto bits = weak_bits_of_frame(view, i)) indices = bits->indices;
    uint32_t mask = 0;
    for (uint8_t index : indices) mask |= uint32_t{1} << (index % 32);
    write_u32(mask_deltas + 4 * i, mask ^ previous_mask);
    previous_mask = mask;
    // An index's first place in the ascending copy is the count of indices below it.
    unsigned word = 0;
    for (unsigned j = 0; j < 3; ++j) {
      unsigned below = 0;
      // For indices 9, 3, 20, 1, 5, 12, 30, 7 the first three have 4, 1 and 6 smaller ones, so the
      // word is 4 + (1 << 3) + (6 << 6) = 396.
      for (uint8_t other : indices) below += other < indices[j] ? 1u : 0u;
      word |= below << (3 * j);
    }
    orders[2 * i] = static_cast<uint8_t>(word);
    orders[2 * i + 1] = static_cast<uint8_t>(word >> 8);
  }
  uint8_t* loud = frame_deltas + 10 * n;
  for (std::size_t b = 0; b < loud_byte_count(n); ++b) {
    const std::size_t word = b / 8;
    // Frames beyond the stored loud words are written as quiet.
    loud[b] = word < fingerprint.loud_words.size()
                  ? static_cast<uint8_t>(fingerprint.loud_words[word] >> (8 * (b % 8)))
                  : uint8_t{0};
  }
  std::vector<uint8_t> blob(kMagic.begin(), kMagic.end());
  append_u32(blob, static_cast<uint32_t>(n));
  deflate_raw_append(payload, blob);
  return blob;
}

void keep_weakest_bits(Fingerprint& fingerprint, std::size_t keep) {
  const std::size_t k = fingerprint.weak_per_frame;
  // This can only narrow the lists: asking for as many bits as are held, or more, changes nothing.
  if (keep >= k) return;
  const std::size_t p = weak_bytes_per_frame(k);
  const std::size_t frames = p == 0 ? 0 : fingerprint.weak.size() / p;
  const std::size_t kept_bytes = weak_bytes_per_frame(keep);
  // The view made below reads the old weak array, so the narrower lists go to a new one that
  // replaces it after the loop. The width field must change together with it, as it tells readers
  // how to unpack the bytes.
  std::vector<uint8_t> narrowed(frames * kept_bytes);
  const FingerprintView view = fingerprint.view();
  for (std::size_t i = 0; i < frames && kept_bytes != 0; ++i) {
    const auto bits = weak_bits_of_frame(view, i);  // in range: i < weak.size() / p
    pack_weak_bits(bits->indices, keep, narrowed.data() + i * kept_bytes);
  }
  fingerprint.weak = std::move(narrowed);
  fingerprint.weak_per_frame = keep;
}

std::optional<Fingerprint> decode_fingerprint_blob(std::span<const uint8_t> blob, std::size_t weak_count) {
  Fingerprint fingerprint;
  std::vector<uint8_t> payload;
  if (!decode_into(blob, weak_count, payload, fingerprint)) return std::nullopt;
  // The decoder fills just the three arrays, so the loud bit count and the clamped weak width are
  // set here to match them.
  fingerprint.loud_bits = fingerprint.frames.size();
  fingerprint.weak_per_frame = std::min<std::size_t>(weak_count, kWeakBitsComputed);
  return fingerprint;
}

// The returned spans point into this object's blocks, so it must outlive the view.
FingerprintView DecodedFingerprints::view(std::size_t i) const {
  const Entry& entry = entries_[i];
  const Block& block = blocks_[entry.block];
  const std::size_t weak_bytes = weak_bytes_per_frame(weak_per_frame_);
  FingerprintView view;
  view.loud_words =
      std::span<const uint64_t>(block.loud_words).subspan(entry.loud_offset, (entry.frame_count + 63) / 64);
  view.loud_bits = entry.frame_count;
  view.weak_per_frame = weak_per_frame_;
  if (entry.spilled.spill != nullptr) {
    // The frame and weak spans stay empty for a spilled entry, though the loud words are still in
    // memory. The caller has to read the frames in before comparing bits.
    view.spilled = &entry.spilled;
    return view;
  }
  view.frames = std::span<const uint32_t>(block.frames).subspan(entry.frame_offset, entry.frame_count);
  view.weak = std::span<const uint8_t>(block.weak).subspan(entry.weak_offset, weak_bytes * entry.frame_count);
  return view;
}

std::size_t DecodedFingerprints::memory_bytes() const {
  // Counts capacity rather than size, so unused room is included; bytes moved to the spill are
  // not.
  std::size_t bytes = entries_.capacity() * sizeof(Entry) + blocks_.capacity() * sizeof(Block);
  for (const Block& block : blocks_)
    bytes += block.frames.capacity() * sizeof(uint32_t) + block.loud_words.capacity() * sizeof(uint64_t) +
             block.weak.capacity();
  return bytes;
}

DecodedFingerprints decode_fingerprints(std::span<const std::string> file_paths,
                                        std::span<const std::size_t> requested, const SavedBlobs& saved,
                                        std::size_t weak_count, SpillPlan* plan) {
  DecodedFingerprints result;
  result.weak_per_frame_ = std::min<std::size_t>(weak_count, kWeakBitsComputed);
  result.entries_.resize(requested.size());
  const std::size_t block_count = (requested.size() + kRequestsPerBlock - 1) / kRequestsPerBlock;
  result.blocks_.resize(block_count);
  if (plan != nullptr) {
    const std::size_t frame_bytes = sizeof(uint32_t) + weak_bytes_per_frame(result.weak_per_frame_);
    uint64_t bytes = 0;
    // An upper estimate made from blob lengths and headers, without inflating anything. The spill
    // decision needs it before the parallel loop, where all blocks share the outcome.
    for (const std::size_t r : requested)
      if (const auto found = saved.find(file_paths[r]); found != saved.end() && found->second)
        bytes += frames_at_most(*found->second) * frame_bytes;
    result.spill_ = plan->spill_for(requested.size(), bytes);
  }
  // A task writes to its own block and its own range of entries, so the tasks need no lock between
  // them for the result.
  tbb::parallel_for(std::size_t{0}, block_count, [&](std::size_t b) {
    DecodedFingerprints::Block& block = result.blocks_[b];
    std::vector<uint8_t> payload;
    const std::size_t begin = b * kRequestsPerBlock;
    const std::size_t end = std::min(requested.size(), (b + 1) * kRequestsPerBlock);
    std::vector<const std::vector<uint8_t>*> blobs(end - begin, nullptr);
    uint64_t frames = 0;
    for (std::size_t r = begin; r < end; ++r) {
      DecodedFingerprints::Entry& entry = result.entries_[r];
      const auto found = saved.find(file_paths[requested[r]]);
      if (found == saved.end()) continue;
      // Set before decoding, so an empty or refused blob keeps this state; a file with no saved
      // record keeps the entry's initial one.
      entry.state = SavedFingerprint::unusable;
      if (!found->second) continue;
      blobs[r - begin] = &*found->second;
      frames += frames_at_most(*found->second);
    }
    // Room for the block's frames up front, so it grows by no copies.
    block.frames.reserve(frames);
    // Each fingerprint rounds up to a whole word, hence one extra word per request: two of 65
    // frames need 4 words, and 130 / 64 + 2 = 4.
    block.loud_words.reserve(frames / 64 + (end - begin));
    block.weak.reserve(frames * weak_bytes_per_frame(result.weak_per_frame_));
    for (std::size_t r = begin; r < end; ++r) {
      DecodedFingerprints::Entry& entry = result.entries_[r];
      const std::vector<uint8_t>* blob = blobs[r - begin];
      if (blob == nullptr) continue;
      const SinkMark at = mark(block);
      // A refused blob leaves the block as it was, so the next one starts at the same offsets and
      // no gap remains.
      if (!decode_into(std::span<const uint8_t>(*blob), result.weak_per_frame_, payload, block)) continue;
      entry.state = SavedFingerprint::decoded;
      entry.block = static_cast<uint32_t>(b);
      entry.frame_count = static_cast<uint32_t>(block.frames.size() - at.frames);
      entry.frame_offset = at.frames;
      entry.loud_offset = at.loud_words;
      entry.weak_offset = at.weak;
    }
    // After a successful spill the frames and weak lists are already released and the loud words
    // trimmed. On failure the block stays in memory and goes on to the trimming below. A spill
    // exists only when a plan was given, so the plan can be dereferenced.
    if (result.spill_ &&
        spill_block(*result.spill_, block, std::span(result.entries_).subspan(begin, end - begin), *plan))
      return;
    // Blobs that failed late leave unused room; give it back when it is worth a copy.
    shrink_when_loose(block.frames);
    shrink_when_loose(block.loud_words);
    shrink_when_loose(block.weak);
  });
  return result;
}

}  // namespace velmara::fingerprint

// The stored fingerprint: the "FPZ1" blob (frame and weak-set deltas, the order of the three
// weakest bits, loud bits; raw deflate), the older uncompressed layout (read only), narrowing
// to fewer weak bits, and the parallel bulk decoder. Every malformed blob decodes to
// "no usable fingerprint"; nothing here reports an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "fingerprint/acoustic_fingerprint.h"
#include "fingerprint/frame_spill.h"

namespace velmara::fingerprint {

// The `fingerprint_version` stored with every blob of this format.
inline constexpr int kFingerprintVersion = 3;

// The fingerprint must hold 8 weak indices per frame (a computed one does).
std::vector<uint8_t> encode_fingerprint(const Fingerprint& fingerprint);

// Keeps only the first `keep` weak indices of every frame.
void keep_weakest_bits(Fingerprint& fingerprint, std::size_t keep);

// One stored blob, narrowed to `weak_count` (0, 3 or 8) weak bits; none when not usable.
std::optional<Fingerprint> decode_fingerprint_blob(std::span<const uint8_t> blob, std::size_t weak_count);

enum class SavedFingerprint : uint8_t { no_saved_row, unusable, decoded };

// Decoded fingerprints packed into a few large blocks (no per-file vectors): one entry per
// request, in request order; view(i) is valid while the set lives. The frames and weak lists of
// a spilled block are in the set's spill, not in the block.
class DecodedFingerprints {
 public:
  struct Block {
    std::vector<uint32_t> frames;
    std::vector<uint64_t> loud_words;
    std::vector<uint8_t> weak;
  };
  struct Entry {
    SavedFingerprint state = SavedFingerprint::no_saved_row;
    uint32_t block = 0;
    uint32_t frame_count = 0;
    uint64_t frame_offset = 0;
    uint64_t loud_offset = 0;  // in words
    uint64_t weak_offset = 0;  // in bytes
    SpilledFrames spilled;     // its spill is null while the frames are held
  };

  std::size_t size() const { return entries_.size(); }
  SavedFingerprint state(std::size_t i) const { return entries_[i].state; }
  // Only for entries whose state is `decoded`.
  FingerprintView view(std::size_t i) const;
  std::size_t weak_per_frame() const { return weak_per_frame_; }
  // Bytes held by the blocks and the entry table.
  std::size_t memory_bytes() const;

 private:
  friend DecodedFingerprints decode_fingerprints(
      std::span<const std::string>, std::span<const std::size_t>,
      const std::unordered_map<std::string, std::optional<std::vector<uint8_t>>>&, std::size_t, SpillPlan*);
  std::shared_ptr<FrameSpill> spill_;
  std::vector<Block> blocks_;
  std::vector<Entry> entries_;
  std::size_t weak_per_frame_ = 0;
};

// Saved blobs by path: no entry = no saved row; an entry without a blob = no usable fingerprint.
using SavedBlobs = std::unordered_map<std::string, std::optional<std::vector<uint8_t>>>;

// Decodes the saved blob of file_paths[r] for every r in `requested`, in parallel. With a plan,
// the frames and weak lists go to the spill it gives for this set, block by block as they are
// decoded; a block whose write fails stays in memory.
DecodedFingerprints decode_fingerprints(std::span<const std::string> file_paths,
                                        std::span<const std::size_t> requested, const SavedBlobs& saved,
                                        std::size_t weak_count, SpillPlan* plan = nullptr);

}  // namespace velmara::fingerprint

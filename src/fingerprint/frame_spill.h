// Frames and weak lists of decoded fingerprints moved out of memory, for a search whose prints
// would pass its memory budget: one unnamed scratch file per search, written once while the
// prints are decoded and then only read, a fingerprint at a time, into reused buffers. Loud
// words, the index and each print's offsets stay in memory. A failed read is sticky (every later
// read fails too), so a search never sees a print read one way and then another.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "fingerprint/acoustic_fingerprint.h"
#include "platform/scratch_file.h"

namespace velmara::fingerprint {

class FrameSpill {
 public:
  // A scratch file in the first of `folders` that takes one.
  static Result<std::shared_ptr<FrameSpill>> create(std::span<const std::filesystem::path> folders);

  // Appends `bytes` from any thread; the offset they start at.
  Result<uint64_t> append(std::span<const std::byte> bytes);
  // False, now and for every later read, when the file cannot be read.
  bool read(uint64_t offset, std::span<std::byte> bytes) const;
  uint64_t size() const { return end_.load(std::memory_order_relaxed); }

 private:
  explicit FrameSpill(platform::ScratchFile file) : file_(std::move(file)) {}
  platform::ScratchFile file_;
  std::atomic<uint64_t> end_{0};
  mutable std::atomic<bool> unreadable_{false};
};

// Room for one fingerprint's frames and weak lists, reused from one spilled print to the next.
class FrameBuffer {
 public:
  // `view` when its frames are in memory; else a view of them (and of the weak lists when
  // `with_weak`) read into this buffer, valid until the next hold. None when the spill cannot be
  // read.
  std::optional<FingerprintView> hold(const FingerprintView& view, bool with_weak);

 private:
  std::vector<uint32_t> frames_;
  std::vector<uint8_t> weak_;
};

// How one search holds the prints it decodes, page by page: in memory while all of its prints,
// projected from the pages so far, stay within the budget; spilled from the first page at which
// they would not. When the spill cannot be made or written, the prints stay in memory and the
// reason is kept. `folders` as for FrameSpill::create.
class SpillPlan {
 public:
  SpillPlan(uint64_t expected_prints, uint64_t budget_bytes, std::vector<std::filesystem::path> folders)
      : expected_prints_(expected_prints), budget_bytes_(budget_bytes), folders_(std::move(folders)) {}

  // The spill for a page of `prints` prints whose frames and weak lists take at most `bytes`;
  // null when they are held.
  std::shared_ptr<FrameSpill> spill_for(uint64_t prints, uint64_t bytes);
  // Notes that a write to the spill failed: the prints it was for, and all that follow, are held.
  void spill_failed(const Error& error);

  uint64_t spilled_bytes() const;
  std::optional<Error> error() const;

 private:
  mutable std::mutex mutex_;
  uint64_t expected_prints_;
  uint64_t budget_bytes_;
  std::vector<std::filesystem::path> folders_;
  uint64_t prints_ = 0;
  uint64_t bytes_ = 0;
  bool given_up_ = false;
  std::shared_ptr<FrameSpill> spill_;
  std::optional<Error> error_;
};

// The budget of a search's decoded prints: a quarter of the machine's memory (no limit when the
// system does not say how much it has).
uint64_t default_spill_budget();

}  // namespace velmara::fingerprint

/*
 * Keeps decoded prints in memory until their projected total passes a budget, then moves frames
 * and weak lists to one scratch file. SpillPlan makes that choice page by page under its mutex and
 * hands out one shared FrameSpill. Writers append to it from several threads, and each reader
 * brings one print back through its own FrameBuffer.
 */
#include "fingerprint/frame_spill.h"

#include <algorithm>
#include <limits>

#include "platform/memory.h"

namespace velmara::fingerprint {

Result<std::shared_ptr<FrameSpill>> FrameSpill::create(std::span<const std::filesystem::path> folders) {
  auto file = platform::ScratchFile::create(folders);
  if (!file) return tl::unexpected(file.error());
  return std::shared_ptr<FrameSpill>(new FrameSpill(std::move(*file)));
}

Result<uint64_t> FrameSpill::append(std::span<const std::byte> bytes) {
  // The range is reserved before the write, so concurrent appends never overlap and need no lock.
  // A failed write leaves its range reserved, and size() still counts it.
  const uint64_t at = end_.fetch_add(bytes.size(), std::memory_order_relaxed);
  auto written = file_.write_at(at, bytes);
  if (!written) return tl::unexpected(written.error());
  return at;
}

bool FrameSpill::read(uint64_t offset, std::span<std::byte> bytes) const {
  if (unreadable_.load(std::memory_order_acquire)) return false;
  if (file_.read_at(offset, bytes)) return true;
  unreadable_.store(true, std::memory_order_release);
  return false;
}

std::optional<FingerprintView> FrameBuffer::hold(const FingerprintView& view, bool with_weak) {
  const SpilledFrames* spilled = view.spilled;
  if (spilled == nullptr) return view;
  frames_.resize(spilled->frame_count);
  if (!spilled->spill->read(spilled->frames_at, std::as_writable_bytes(std::span(frames_))))
    return std::nullopt;
  FingerprintView held = view;
  held.spilled = nullptr;
  held.frames = frames_;
  // Cleared so that a caller that did not ask for weak lists finds none.
  held.weak = {};
  if (with_weak) {
    weak_.resize(weak_bytes_per_frame(view.weak_per_frame) * spilled->frame_count);
    if (!spilled->spill->read(spilled->weak_at, std::as_writable_bytes(std::span(weak_))))
      return std::nullopt;
    held.weak = weak_;
  }
  return held;
}

std::shared_ptr<FrameSpill> SpillPlan::spill_for(uint64_t prints, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  prints_ += prints;
  bytes_ += bytes;
  // Tested before spill_, so that after a failed write the existing file is not handed out again.
  if (given_up_) return nullptr;
  if (spill_) return spill_;
  // With 1000 prints expected and 50 MB for the first 100, the projection is 500 MB. Taking the
  // larger count keeps it from falling below the bytes already seen when more prints arrive than
  // expected.
  const double projected = static_cast<double>(bytes_) *
                           static_cast<double>(std::max(expected_prints_, prints_)) /
                           static_cast<double>(std::max<uint64_t>(prints_, 1));
  if (projected <= static_cast<double>(budget_bytes_)) return nullptr;
  auto made = FrameSpill::create(folders_);
  if (!made) {
    given_up_ = true;
    error_ = made.error();
    return nullptr;
  }
  spill_ = std::move(*made);
  return spill_;
}

void SpillPlan::spill_failed(const Error& error) {
  std::lock_guard lock(mutex_);
  given_up_ = true;
  if (!error_) error_ = error;
}

uint64_t SpillPlan::spilled_bytes() const {
  std::lock_guard lock(mutex_);
  return spill_ ? spill_->size() : 0;
}

std::optional<Error> SpillPlan::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

uint64_t default_spill_budget() {
  const uint64_t memory = platform::physical_memory_bytes();
  return memory != 0 ? memory / 4 : std::numeric_limits<uint64_t>::max();
}

}  // namespace velmara::fingerprint

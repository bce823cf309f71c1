// The per-file analysis job: one streamed read of one audio file gives everything the saved
// audio data keeps about its sound (fingerprint, level outline, exact-audio hash, dual-mono
// verdict). Each decoded block goes once through the analysis sweep and the dual-mono meter; the
// 5512 Hz signal is fingerprinted as it arrives. No road holds a whole decoded file. A failure
// says whether the file's content failed (saved as unreadable) or the file could not be reached
// (read again next time).
//
//   setting up (road A split set | road B WavPack | road C any other file)
//     -> sweeping (block by block; the cancel flag read before each block)
//     -> finishing (resampler flush, verdict, digest, outline, fingerprint)
//   any state -> failed (text + kind)
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>

#include "fingerprint/acoustic_fingerprint.h"
#include "fingerprint/audio_hash.h"
#include "fingerprint/level_outline.h"

namespace velmara::content {

// A header rate above this, or below codecs::kLowestSampleRate, fails the file before any analysis
// table is built.
inline constexpr uint32_t kMaxSampleRate = 1'536'000;

struct FileAnalysis {
  fingerprint::Fingerprint fingerprint;
  fingerprint::LevelOutline outline;
  fingerprint::AudioHashValue audio_hash{};
  uint8_t dual_mono = 2;  // 0 not dual mono, 1 dual mono, 2 undecided
  bool operator==(const FileAnalysis&) const = default;
};

enum class FailureKind : uint8_t {
  content,    // the file was read and is not audio that can be analysed: saved as unreadable
  reaching,   // the file could not be reached (gone, refused, I/O error, time-out, cut while read): not saved
  crashed,    // our code failed on it (the per-file guard's text): not saved
  cancelled,  // the run's cancel flag stopped it ("cancelled"): no result at all
};

struct AnalysisFailure {
  std::string text;
  FailureKind kind = FailureKind::content;
  bool saved_as_unreadable() const { return kind == FailureKind::content; }
  bool operator==(const AnalysisFailure&) const = default;
};

using AnalysisResult = tl::expected<FileAnalysis, AnalysisFailure>;

inline constexpr std::string_view kCancelledText = "cancelled";

// The whole job for one file, inside the per-file failure guard. `cancel` is read before the
// file is opened and before every decoded block.
AnalysisResult fingerprint_file(const std::atomic<bool>& cancel, const std::filesystem::path& path,
                                const fingerprint::FingerprintParams& params);

}  // namespace velmara::content

// The analysis runner: the per-file jobs of one upkeep on the data-parallel pool, each outcome
// sent with the job's position in the list through an unbounded queue, in completion order.
// The runner is a blocking task; it closes the queue when every job has been handled, and
// shares only the cancel flag (read before each job) and the queue with its caller, both owned
// jointly so a caller that stops waiting after a cancel leaves nothing dangling.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "runtime/cancel_watcher.h"
#include "audio/content/file_analysis.h"

namespace velmara::content {

// The cancel flag was already set when the job's turn came.
struct NotRun {
  bool operator==(const NotRun&) const = default;
};

struct FingerprintOutcome {
  uint64_t sequence = 0;  // 0-based position of the file in the job list
  std::variant<NotRun, AnalysisFailure, FileAnalysis> result;
  // encode_fingerprint of a usable fingerprint, made by the worker when the runner was asked to
  std::optional<std::vector<uint8_t>> fingerprint_blob{};
};

enum class BlobEncoding : uint8_t {
  none,        // outcomes carry no blob
  in_workers,  // each worker also encodes the stored blob of a usable fingerprint it made
};

using FingerprintQueue = runtime::WatchedQueue<FingerprintOutcome>;

// Runs fingerprint_file over `paths` and returns when every one has been handled and the queue
// is closed.
void run_fingerprint_jobs(std::vector<std::filesystem::path> paths,
                          std::shared_ptr<const std::atomic<bool>> cancel,
                          std::shared_ptr<FingerprintQueue> queue, BlobEncoding blobs = BlobEncoding::none);

}  // namespace velmara::content

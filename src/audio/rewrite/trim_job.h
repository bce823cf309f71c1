// The trim job of the processing run: trims each record's file, or every file of its split-mono
// set at the same frames, into staged siblings, and hands back what the run swaps in and records.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "audio/rewrite/multimono_job.h"
#include "audio/rewrite/trim.h"
#include "core/event_sink.h"
#include "core/result.h"

namespace velmara::rewrite {

struct TrimContext {
  core::EventSink& sink;
  uint64_t total = 0;
  std::atomic<uint64_t> started{0};
  std::mutex seconds_lock{};
  std::map<uint64_t, double> kept_seconds{};
  std::mutex frames_lock{};
  std::map<uint64_t, uint64_t> kept_frames{};
  std::atomic<uint64_t> nothing_to_cut{0};
};

// One record: a RewriteOutcome, an error text beginning with its path, or none when there was
// nothing to cut (the context's counter then goes up).
std::optional<Result<RewriteOutcome>> trim_record(TrimContext& context, const DualMono& job,
                                                  const TrimSettings& settings);

// A slice of records on the data-parallel pool; the results in job order, without the records
// that had nothing to cut.
std::vector<Result<RewriteOutcome>> trim_records(std::span<const DualMono> jobs, const TrimSettings& settings,
                                                 TrimContext& context);

}  // namespace velmara::rewrite

// Process-wide flags and counters through which long-running jobs are told to stop or to wait.
// Each is a lone atomic: every change is one atomic store, exchange or addition, and no lock is
// ever taken around them. Default (sequentially consistent) ordering throughout.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmara::core {

// Set by the search command while a search runs; saved-data transfers, moves and maintenance
// refuse or pause while it is set.
inline std::atomic<bool> search_running{false};

// Set while a saved-data export or import runs.
inline std::atomic<bool> transfer_running{false};

// Set while Process Records or Replace Metadata runs; quitting is refused meanwhile.
inline std::atomic<bool> processing_running{false};

// Set by the transfer cancel command; cleared when an export or import starts.
inline std::atomic<bool> transfer_cancelled{false};

// Set once the page's listener for assistant requests is in place; never cleared.
inline std::atomic<bool> window_ready{false};

// Bumped by every waveform request and by the waveform cancel; a job whose generation is behind
// it stops at its next checkpoint.
inline std::atomic<std::uint64_t> waveform_generation{0};

// Set by cancel_search; cleared by the 1.x column clean-up when it starts and read before each
// database it cleans.
inline std::atomic<bool> cancel_requested{false};

}  // namespace velmara::core

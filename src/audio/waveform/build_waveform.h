// The waveform job: reads one audio file from its first to its last sample, streamed and
// bounded, into a Waveform (with the trim preview when asked), stopping with "cancelled" once
// the process-wide waveform generation has moved past its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "audio/waveform/waveform_builder.h"
#include "core/result.h"

namespace velmara::waveform {

// Runs inside the per-file failure guard; errors are the user-facing texts of the job.
Result<Waveform> build_waveform(const std::filesystem::path& path, const std::optional<TrimRequest>& trim,
                                uint64_t generation);

}  // namespace velmara::waveform

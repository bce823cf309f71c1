// Which files the file step of a run counts as audio: a regular file whose leading bytes one of the
// codecs recognises by its own signature check, or, for the other formats, whose container FFmpeg
// probes with an audio track. Reads the leading bytes only (and FFmpeg's probe for the rest);
// never follows a FIFO or a device, never writes.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace velmara::process {

// True for an audio file, false for a file of another kind; an error when the file itself could
// not be read (its state is unknown).
Result<bool> is_audio_file(const std::filesystem::path& path);

}  // namespace velmara::process

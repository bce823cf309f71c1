// What the processing tests share: the freedesktop trash in a temporary HOME and XDG_DATA_HOME on the
// file system of every temporary folder of the binary (set before GIO first reads it), audio
// fixtures and file checks.
#pragma once

#include <filesystem>
#include <string>

#include "support/audio_files.h"

namespace velmara::process::testing {

// $XDG_DATA_HOME/Trash/files of this test binary.
std::filesystem::path trash_files();

// A 48 kHz 16-bit WAV whose two channels carry the same tone: a dual-mono file.
test_support::Bytes dual_mono_wav(std::uint32_t frames);
// A mono 48 kHz 16-bit WAV: a second of silence, a tone of `frames`, a second of silence.
test_support::Bytes padded_tone_wav(std::uint32_t frames);

// `text` after a WAV file's signature: what the file step takes for an audio file.
std::string audio_text(std::string_view text);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace velmara::process::testing

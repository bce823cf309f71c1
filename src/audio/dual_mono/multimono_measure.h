// The `--measure-dual-mono <folder>` mode: walks a folder for audio files, measures each with the
// dual-mono meter on the data-parallel pool while it decodes and prints one CSV row per
// multichannel file (or per file that cannot be decoded) on standard output, in walk order, each
// row as soon as it and the rows before it are measured. Messages go to standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/dual_mono/multimono_meter.h"

namespace velmara::dual_mono {

inline constexpr const char* kMeasureCsvHeader =
    "path,format,channels,frames,bit_identical,max_abs_diff,level_diff_db,inverted,worst_residual_db,"
    "mean_residual_db,stopped_early,one_side_silent,keep_channel,error";

inline constexpr const char* kDanglingSymbolicLink = "Dangling symbolic link: its target does not exist";
inline constexpr const char* kSymbolicLinkLoop = "Symbolic link loop: too many levels of links";
inline constexpr const char* kInternalErrorPrefix = "Velmara hit an internal error on this file: ";

// Appends every .wav/.aif/.aiff/.flac/.wv file under `folder` (extension in any case), depth
// first in listing order. Unreadable folders and entries are skipped; each folder is entered
// once. Symbolic links are followed only where they lead inside `folder` (itself resolved
// first); a link that cannot be resolved (dangling, a loop) is listed when named like audio, and
// its row carries kDanglingSymbolicLink or kSymbolicLinkLoop. Entries that are not regular files
// (a FIFO named .wav) are listed and refused when opened, without blocking.
void collect_audio_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

// Number forms of the CSV.
std::string shortest_decimal(double value);  // fewest digits that read back, never an exponent
std::string two_decimals(double value);      // "-0.00", "inf"; "-inf" also for not-a-number
std::string csv_quoted(const std::string& text);

std::string measured_row(const std::string& path_text, const std::string& format, const DualMonoMeasure& m);
std::string error_row(const std::string& path_text, const std::string& format, const std::string& error);

// One file's CSV line without its line feed, or none for a mono file. Bumps `counter` and
// prints "{n} / {total}" on standard error at every thousandth file. Anything thrown while the file
// is read becomes its error row (kInternalErrorPrefix and the failure's text).
std::optional<std::string> measure_dual_mono_row(const std::filesystem::path& path,
                                                 std::atomic<uint64_t>& counter, uint64_t total);

// The whole mode; returns the process exit code (0, or 1 when writing to `out` failed).
int run_measure_dual_mono(const std::string& folder, std::FILE* out = stdout);

}  // namespace velmara::dual_mono

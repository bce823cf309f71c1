// The dual-mono measurement mode: the folder walk, the parallel per-file measurement and the CSV
// with its exact number forms and quoting.
#include "audio/codex/multimono_measure.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "audio/codex/codec.h"
#include "audio/codex/codecs/text.h"
#include "audio/codex/file_image.h"
#include "text/lower_case.h"

namespace velmara::codex {

namespace fs = std::filesystem;

namespace {

// ASCII lower-cased extension, none when absent or not valid UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
  std::string extension = path.extension().string();
  // path.extension() keeps its dot, so a size below 2 means no extension or a lone dot. "Song.WAV"
  // gives "wav".
  if (extension.size() < 2 || !is_valid_utf8(extension)) return std::nullopt;
  return text::lower_ascii(std::string_view(extension).substr(1));
}

bool is_measured_extension(const std::string& extension) {
  return extension == "wav" || extension == "aif" || extension == "aiff" || extension == "flac" ||
         extension == "wv";
}

// Depth-first walk that appends matching paths. Folders are remembered by device and inode, so a
// link back to a parent ends the recursion and a folder reachable by two paths is listed once.
// Folders that can't be examined or opened are skipped without a message.
void walk(const fs::path& folder, std::vector<fs::path>& files, std::set<std::pair<dev_t, ino_t>>& visited) {
  struct stat facts {};
  // stat follows links, so a linked folder has the same identity as its target.
  if (::stat(folder.c_str(), &facts) != 0) return;
  if (!visited.insert({facts.st_dev, facts.st_ino}).second) return;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return;
  // The error_code form of increment keeps a failed directory read from throwing; the paths
  // gathered so far stay in the list.
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
    if (error) return;
    const fs::path& path = it->path();
    std::error_code kind_error;
    // Tested before the extension, so a folder named "take.wav" is entered rather than listed as a
    // file.
    if (fs::is_directory(path, kind_error)) {
      walk(path, files, visited);
      continue;
    }
    auto extension = extension_of(path);
    if (extension && is_measured_extension(*extension)) files.push_back(path);
  }
}

// Files up to this size are read into the measuring thread's reused buffer instead of mapped:
// many short mappings made and dropped in parallel serialise on unmapping. The buffer keeps at
// most kKeptBufferBytes between files.
constexpr uint64_t kBufferedDecodeLimit = uint64_t{64} << 20;
constexpr size_t kKeptBufferBytes = size_t{8} << 20;

// decode_audio with the same results: WAV, AIFF and FLAC decode from the bytes read into the
// buffer; WavPack (which may read a correction file beside it), large files and paths that are not
// valid text go through decode_audio itself.
Result<AudioFile> decode_buffered(AudioFile file) {
  // A file without a codec goes this way too, since the code below calls the codec directly.
  if (!file.codec || file.codec->as_any() == CodecKind::Wavpack || !is_valid_utf8(file.path.native()))
    return decode_audio(std::move(file));
  int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_text(os_error_text(errno));
  UniqueFd owner(fd);
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) return fail_text(os_error_text(errno));
  // Opening a directory read-only succeeds, so it has to be refused before its size is used.
  if (S_ISDIR(facts.st_mode)) return fail_text(os_error_text(EISDIR));
  const auto size = static_cast<uint64_t>(facts.st_size);
  if (size > kBufferedDecodeLimit) return decode_audio(std::move(file));
  // One buffer per thread needs no lock. It only grows here, so it can be longer than the current
  // file and hold an earlier file's bytes behind it.
  thread_local std::vector<uint8_t> buffer;
  if (buffer.size() < size) buffer.resize(static_cast<size_t>(size));
  size_t done = 0;
  // pread may deliver less than asked, so reading goes on from the offset reached until the size
  // is met or the file ends. A call interrupted by a signal is repeated.
  while (done < size) {
    ssize_t got =
        ::pread(fd, buffer.data() + done, static_cast<size_t>(size) - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_text(os_error_text(errno));
    if (got == 0) break;  // the file shrank since fstat
    done += static_cast<size_t>(got);
  }
  // Only the bytes read for this file are passed on, not the whole buffer.
  auto audio = file.codec->decode(std::span<const uint8_t>(buffer.data(), done));
  // Swapping with an empty vector gives the memory back, which clear() would not do. It has to
  // wait until decoding has read the bytes. After a 20 MiB file the buffer is released; after a 5
  // MiB file it stays if it never grew beyond 8 MiB.
  if (buffer.size() > kKeptBufferBytes) std::vector<uint8_t>().swap(buffer);
  if (!audio) return tl::unexpected(audio.error());
  file.audio = std::move(*audio);
  return file;
}

const char* flag(bool value) {
  return value ? "true" : "false";
}

bool write_all(std::FILE* out, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

}  // namespace

void collect_audio_files(const fs::path& folder, std::vector<fs::path>& files) {
  // One visited set serves the whole walk, including its recursion, and starts empty on each call.
  std::set<std::pair<dev_t, ino_t>> visited;
  walk(folder, files, visited);
}

std::string shortest_decimal(double value) {
  // Fixed notation of the smallest doubles takes a little over 320 characters, so 400 hold any
  // finite value. 0.00001 comes out as "0.00001", not as "1e-05".
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc{}) return fmt::format("{}", value);
  return std::string(buffer, end);
}

std::string two_decimals(double value) {
  if (std::isnan(value)) return "-inf";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.2f}", value);
}

// A quote inside the text is doubled, so a"b becomes "a""b". Commas and line breaks can stay as
// they are inside the outer quotes.
std::string csv_quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The trailing comma leaves the last column empty, where error_row puts its text. The kept channel
// is counted from 1.
std::string measured_row(const std::string& path_text, const std::string& format, const DualMonoMeasure& m) {
  return fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},", csv_quoted(path_text), format, m.channels,
                     m.frames, flag(m.bit_identical), shortest_decimal(m.max_abs_diff),
                     two_decimals(m.level_diff_db), flag(m.inverted), two_decimals(m.worst_residual_db),
                     two_decimals(m.mean_residual_db), flag(m.stopped_early), flag(m.one_side_silent),
                     m.keep_channel + 1);
}

std::string error_row(const std::string& path_text, const std::string& format, const std::string& error) {
  return fmt::format("{},{},,,,,,,,,,,,{}", csv_quoted(path_text), format, csv_quoted(error));
}

// Gives a measured row, an error row, or none for a file with a single channel, which then has no
// line in the CSV. It may run on several threads at once; the counter is the state they share.
std::optional<std::string> measure_dual_mono_row(const fs::path& path, std::atomic<uint64_t>& counter,
                                                 uint64_t total) {
  uint64_t count = counter.fetch_add(1) + 1;
  if (count % 1000 == 0) std::fputs(fmt::format("{} / {}\n", count, total).c_str(), stderr);

  const std::string path_text = utf8_lossy(path.native());
  const std::string format = extension_of(path).value_or("");
  // A failure to open and a failure to decode both end in the same error row.
  auto file = open_audio_file(path).and_then(decode_buffered);
  if (!file) return error_row(path_text, format, file.error().message);
  if (!file->audio) return error_row(path_text, format, "no audio decoded");
  const AudioBuffer& audio = *file->audio;

  DualMonoMeter meter(audio.channels, audio.sample_rate);
  meter.push_block(audio.data);
  DualMonoMeasure measure = std::move(meter).finish();
  // Checked before the channel count, so an empty mono file gets an error row instead of being
  // left out.
  if (measure.frames == 0) return error_row(path_text, format, "no audio decoded");
  if (measure.channels < 2) return std::nullopt;
  return measured_row(path_text, format, measure);
}

int run_measure_dual_mono(const std::string& folder, std::FILE* out) {
  std::vector<fs::path> files;
  collect_audio_files(folder, files);
  std::fputs(fmt::format("Measuring {} files under {}\n", files.size(), folder).c_str(), stderr);

  // Each task writes only the slot of its own index, so no lock is needed and the rows follow the
  // order of the walk, whichever file finishes first.
  std::vector<std::optional<std::string>> rows(files.size());
  std::atomic<uint64_t> counter{0};
  tbb::parallel_for(size_t{0}, files.size(),
                    [&](size_t i) { rows[i] = measure_dual_mono_row(files[i], counter, files.size()); });

  // Holding the stream's lock over the whole table keeps output from other threads from landing
  // between rows.
  flockfile(out);
  bool written = write_all(out, std::string(kMeasureCsvHeader) + "\n");
  for (size_t i = 0; written && i < rows.size(); ++i)
    if (rows[i]) written = write_all(out, *rows[i] + "\n");
  // Saved at once because later library calls may change errno.
  int write_errno = errno;
  // Buffered rows may reach the device only now, so a full disk can first show up here.
  if (written && std::fflush(out) != 0) {
    written = false;
    write_errno = errno;
  }
  funlockfile(out);
  if (written) return 0;
  std::fputs(
      fmt::format("Failed to write the CSV to standard output: {}\n", std::strerror(write_errno)).c_str(),
      stderr);
  return 1;
}

}  // namespace velmara::codex

// The dual-mono measurement mode: the folder walk, the parallel per-file measurement (each file
// streamed through its own decoder and meter, so memory per worker does not grow with the file)
// and the CSV with its exact number forms and quoting.
#include "audio/dual_mono/multimono_measure.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "audio/codecs/codec.h"
#include "audio/codecs/file_image.h"
#include "audio/codecs/pcm_source.h"
#include "audio/codecs/text.h"
#include "text/lower_case.h"

namespace velmara::dual_mono {

namespace fs = std::filesystem;

namespace {

// ASCII lower-cased extension, none when absent or not valid UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
  std::string extension = path.extension().string();
  if (extension.size() < 2 || !text::is_valid_utf8(extension)) return std::nullopt;
  return text::lower_ascii(std::string_view(extension).substr(1));
}

// Whether `path` (already resolved) lies inside `root`, component by component.
bool is_inside(const fs::path& path, const fs::path& root) {
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

std::optional<fs::path> resolved(const fs::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return fs::path(buffer);
}

void walk(const fs::path& folder, const fs::path& root, std::vector<fs::path>& files,
          std::set<std::pair<dev_t, ino_t>>& visited) {
  struct stat facts {};
  if (::stat(folder.c_str(), &facts) != 0) return;
  if (!visited.insert({facts.st_dev, facts.st_ino}).second) return;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return;
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
    if (error) return;
    const fs::path& path = it->path();
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) continue;
    bool is_folder = S_ISDIR(entry.st_mode);
    if (S_ISLNK(entry.st_mode)) {
      // Followed only inside the chosen folder; a link that cannot be resolved is listed when it
      // is named like audio, and its row says why.
      auto target = resolved(path);
      if (target) {
        if (!is_inside(*target, root)) continue;
        struct stat target_facts {};
        is_folder = ::stat(path.c_str(), &target_facts) == 0 && S_ISDIR(target_facts.st_mode);
      }
    }
    if (is_folder) {
      walk(path, root, files, visited);
      continue;
    }
    auto extension = extension_of(path);
    if (extension && codecs::codec_for_extension(*extension) != nullptr) files.push_back(path);
  }
}

// The error of a path that is a link the walk could not resolve, if it is one.
std::optional<std::string> link_problem(const fs::path& path) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0 || !S_ISLNK(facts.st_mode)) return std::nullopt;
  if (resolved(path)) return std::nullopt;
  if (errno == ELOOP) return std::string(kSymbolicLinkLoop);
  if (errno == ENOENT) return std::string(kDanglingSymbolicLink);
  return codecs::os_error_text(errno);
}

// One file measured as it decodes: the meter takes each piece until it stops taking samples (a
// mono file gives it none). The rest of the stream is still read to its end, or checked where the
// format allows that without decoding, so a file that fails past that point gives its error row
// as a whole decode would. Everything the job holds is its own.
std::optional<std::string> measure_file(const fs::path& path, const std::string& path_text,
                                        const std::string& format) {
  if (auto problem = link_problem(path)) return error_row(path_text, format, *problem);
  auto file = codecs::open_audio_file(path);
  if (!file) return error_row(path_text, format, file.error().message);
  auto source = codecs::stream_audio(*file);
  if (!source) return error_row(path_text, format, source.error().message);
  DualMonoMeter meter((*source)->channels(), (*source)->sample_rate());
  // Stored 16-bit stereo samples go to the meter as they are, with no conversion to floats.
  auto* stored = dynamic_cast<codecs::PcmSource*>(source->get());
  const bool as_stored = stored != nullptr && stored->layout().channels == 2 && stored->layout().bits == 16 &&
                         !stored->layout().is_float;
  std::vector<float> piece;
  std::vector<uint8_t> stored_piece;
  while (meter.channels() >= 2 && !meter.stopped_early()) {
    auto more = as_stored ? stored->read_stored(stored_piece) : (*source)->read(piece);
    if (!more) return error_row(path_text, format, more.error().message);
    if (!*more) break;
    if (as_stored) {
      meter.feed_pcm16(stored_piece, stored->layout().big_endian);
    } else {
      meter.feed(piece);
    }
  }
  auto rest = (*source)->skip_rest();
  if (!rest) return error_row(path_text, format, rest.error().message);
  DualMonoMeasure measure = std::move(meter).finish();
  if (measure.frames + *rest == 0) return error_row(path_text, format, "no audio decoded");
  if (measure.channels < 2) return std::nullopt;
  return measured_row(path_text, format, measure);
}

const char* flag(bool value) {
  return value ? "true" : "false";
}

bool write_all(std::FILE* out, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

}  // namespace

void collect_audio_files(const fs::path& folder, std::vector<fs::path>& files) {
  std::set<std::pair<dev_t, ino_t>> visited;
  auto root = resolved(folder);
  if (!root) return;
  walk(folder, *root, files, visited);
}

std::string shortest_decimal(double value) {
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

std::string csv_quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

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

std::optional<std::string> measure_dual_mono_row(const fs::path& path, std::atomic<uint64_t>& counter,
                                                 uint64_t total) {
  uint64_t count = counter.fetch_add(1) + 1;
  if (count % 1000 == 0) std::fputs(fmt::format("{} / {}\n", count, total).c_str(), stderr);

  const std::string path_text = text::utf8_lossy(path.native());
  const std::string format = extension_of(path).value_or("");
  // Whatever one file throws becomes its row. Nested parallel work inside a decoder stays
  // isolated, so this thread never picks up another file's job while it waits.
  try {
    return tbb::this_task_arena::isolate([&] { return measure_file(path, path_text, format); });
  } catch (const std::exception& error) {
    return error_row(path_text, format, fmt::format("{}{}", kInternalErrorPrefix, error.what()));
  } catch (...) {
    return error_row(path_text, format, fmt::format("{}unknown error", kInternalErrorPrefix));
  }
}

namespace {

// Files start with the most work first within windows of this many files in walk order, so that
// one long file met late in the walk does not leave the other workers idle at the end.
constexpr size_t kScheduleWindow = 256;
// The walk runs at most this many windows ahead of the rows written, which bounds the rows parked
// while a long file holds back the ones after it.
constexpr size_t kWindowsAhead = 2;

// Time per byte of the file, roughly, relative to stored samples: a compressed byte is decoded
// into several samples, and a WavPack byte costs about four FLAC ones.
uint64_t work_per_byte(const fs::path& path) {
  const auto extension = extension_of(path);
  const codecs::Codec* codec = extension ? codecs::codec_for_extension(*extension) : nullptr;
  if (codec == nullptr) return 1;
  switch (codec->as_any()) {
    case codecs::CodecKind::Flac:
      return 8;
    case codecs::CodecKind::Wavpack:
      return 32;
    default:
      return 1;
  }
}

// The order in which the files are started: each window's files by descending work, the size
// times the work per byte of the format (a size that cannot be read counts as 0), ties in walk
// order. Sizes are read a window at a time as the schedule reaches it.
class MeasureSchedule {
 public:
  explicit MeasureSchedule(const std::vector<fs::path>& files) : files_(files) {}

  bool done() const { return taken_ == files_.size(); }
  size_t position() const { return taken_; }

  size_t take() {
    if (taken_ % kScheduleWindow == 0) fill_window();
    return window_[taken_++ % kScheduleWindow];
  }

 private:
  void fill_window() {
    const size_t first = taken_;
    const size_t count = std::min(kScheduleWindow, files_.size() - first);
    std::vector<std::pair<uint64_t, size_t>> sized(count);
    for (size_t i = 0; i < count; ++i) {
      const fs::path& path = files_[first + i];
      struct stat info {};
      const bool known = ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
      sized[i] = {known ? static_cast<uint64_t>(info.st_size) * work_per_byte(path) : 0, first + i};
    }
    std::stable_sort(sized.begin(), sized.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    window_.resize(kScheduleWindow);
    for (size_t i = 0; i < count; ++i) window_[i] = sized[i].second;
  }

  const std::vector<fs::path>& files_;
  std::vector<size_t> window_;
  size_t taken_ = 0;
};

}  // namespace

int run_measure_dual_mono(const std::string& folder, std::FILE* out) {
  std::vector<fs::path> files;
  collect_audio_files(folder, files);
  std::fputs(fmt::format("Measuring {} files under {}\n", files.size(), folder).c_str(), stderr);

  // Rows go out in walk order as soon as they and every row before them are measured: the serial
  // last stage parks a row that comes early and writes the run of rows it completes.
  std::atomic<bool> written = write_all(out, std::string(kMeasureCsvHeader) + "\n") && std::fflush(out) == 0;
  int write_errno = written ? 0 : errno;
  std::atomic<uint64_t> counter{0};
  MeasureSchedule schedule(files);
  std::map<size_t, std::optional<std::string>> parked;
  std::mutex write_lock;
  std::condition_variable wrote;
  size_t next_row = 0;  // guarded by write_lock
  const auto in_flight = static_cast<size_t>(4 * std::max(tbb::this_task_arena::max_concurrency(), 1));
  if (written && !files.empty()) {
    using Measured = std::pair<size_t, std::optional<std::string>>;
    tbb::parallel_pipeline(
        in_flight,
        tbb::make_filter<
            void, size_t>(tbb::filter_mode::serial_in_order, [&](tbb::flow_control& control) -> size_t {
          if (!written || schedule.done()) {
            control.stop();
            return 0;
          }
          const size_t window_start = schedule.position() - schedule.position() % kScheduleWindow;
          if (window_start >= kWindowsAhead * kScheduleWindow) {
            // Every file before the limit was started: the wait ends
            // as the workers finish them.
            std::unique_lock lock(write_lock);
            wrote.wait(lock,
                       [&] { return !written || next_row + kWindowsAhead * kScheduleWindow > window_start; });
          }
          return schedule.take();
        }) & tbb::make_filter<size_t, Measured>(tbb::filter_mode::parallel, [&](size_t i) {
          return Measured{i, measure_dual_mono_row(files[i], counter, files.size())};
        }) & tbb::make_filter<Measured, void>(tbb::filter_mode::serial_out_of_order, [&](Measured measured) {
          std::lock_guard lock(write_lock);
          parked.emplace(measured.first, std::move(measured.second));
          for (auto at = parked.begin(); at != parked.end() && at->first == next_row; at = parked.erase(at)) {
            ++next_row;
            if (!written || !at->second) continue;
            if (!write_all(out, *at->second + "\n") || std::fflush(out) != 0) {
              written = false;
              write_errno = errno;
            }
          }
          wrote.notify_all();
        }));
  }
  if (written) return 0;
  std::fputs(
      fmt::format("Failed to write the CSV to standard output: {}\n", std::strerror(write_errno)).c_str(),
      stderr);
  return 1;
}

}  // namespace velmara::dual_mono

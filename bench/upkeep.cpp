// The second upkeep over an unchanged library: generated WAV and FLAC files of 1 to 30 s (8 kHz
// mono, so the library fits a scratch disk), read once by a first upkeep, then upkept again in
// modes 0, 2 and 4 with every open of a library file counted (the goal is none). Each mode's
// median is set beside `find -printf '%s %T@\n'` over the same files (warm cache; goal within
// 2x); mode 0 also prints the fingerprint fetch and decode on their own. The first upkeep is set
// beside the job's own pass over the same files (goal: at most 10 % more). Every figure has its
// CPU time (user + system) beside the wall time, which a loaded machine makes noisy, and each
// second upkeep prints its stages apart. VELMARA_BENCH_FILES sets the file count (default 2000;
// the full figure is 20000, about 4 GB). VELMARA_BENCH_LIBRARY keeps the generated files in that
// folder for later runs (generated again when missing, incomplete or of another count); the store
// is new in every run.
#include "audio/content/upkeep.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>

#include "open_counter.h"
#include "sqlite/connection.h"
#include "store_bench.h"
#include "velmara_db/store_open.h"

namespace fs = std::filesystem;
using namespace velmara;

namespace {

constexpr std::uint32_t kRate = 8000;

// Notes when the status lines (main or sub) that begin with one of the given texts were first and
// last sent, so an upkeep's wall time splits into its stages.
class StageClock : public core::EventSink {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  explicit StageClock(std::vector<std::string> beginnings) {
    for (auto& beginning : beginnings) marks_.push_back({std::move(beginning), std::nullopt, {}});
  }
  void emit(std::string_view event, const Json& payload) override {
    if (event != "search-status" && event != "search-sub-status") return;
    if (!payload.contains("message") || !payload["message"].is_string()) return;
    const std::string& message = payload["message"].get_ref<const std::string&>();
    const Instant now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    for (Mark& mark : marks_) {
      if (message.rfind(mark.beginning, 0) != 0) continue;
      if (!mark.first) mark.first = now;
      mark.last = now;
    }
  }
  void reset() {
    std::lock_guard lock(mutex_);
    for (Mark& mark : marks_) mark.first.reset();
  }
  // The first and last instant of the lines that begin with `beginning`; none when none was sent.
  std::optional<std::pair<Instant, Instant>> span(std::string_view beginning) const {
    std::lock_guard lock(mutex_);
    for (const Mark& mark : marks_) {
      if (mark.beginning == beginning && mark.first) return std::pair{*mark.first, mark.last};
    }
    return std::nullopt;
  }

 private:
  struct Mark {
    std::string beginning;
    std::optional<Instant> first;
    Instant last;
  };
  mutable std::mutex mutex_;
  std::vector<Mark> marks_;
};

constexpr std::string_view kCheckingFilesLine = "Checking files:";
constexpr std::string_view kMovedFilesLine = "Checking for moved files";
constexpr std::string_view kReadingLine = "Reading audio";

// Seconds of one second upkeep's stages: the file check, the moved-file check, the loading of
// saved data, and the reading stage with its summary (nothing to read here).
struct StageSeconds {
  double checking = 0, moved = 0, loading = 0, reading = 0;
  StageSeconds& operator+=(const StageSeconds& other) {
    checking += other.checking;
    moved += other.moved;
    loading += other.loading;
    reading += other.reading;
    return *this;
  }
};

StageSeconds stage_seconds(const StageClock& clock, StageClock::Instant start, StageClock::Instant end) {
  auto seconds = [](StageClock::Instant from, StageClock::Instant to) {
    return std::chrono::duration<double>(to - from).count();
  };
  const auto checked = clock.span(kCheckingFilesLine);
  const auto moved = clock.span(kMovedFilesLine);
  const auto reading = clock.span(kReadingLine);
  if (!checked || !moved || !reading) return {};
  return {seconds(start, checked->second), seconds(checked->second, moved->second),
          seconds(moved->second, reading->first), seconds(reading->first, end)};
}

int file_count() {
  const char* set = std::getenv("VELMARA_BENCH_FILES");
  return std::max(set ? std::atoi(set) : 2000, 10);
}

int seconds_of_file(int index) {
  return 1 + static_cast<int>((static_cast<std::uint64_t>(index) * 2654435761u) % 30);
}

void write_wav(const fs::path& path, int seed, int seconds) {
  const std::uint32_t frames = kRate * static_cast<std::uint32_t>(seconds);
  std::vector<std::int16_t> samples(frames);
  std::uint32_t noise = 2166136261u + static_cast<std::uint32_t>(seed);
  double phase = 0;
  for (std::uint32_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    phase += 2 * M_PI * (200.0 + 1500.0 * i / frames + 7.0 * (seed % 50)) / kRate;
    const double v = 0.4 * std::sin(phase) * (0.6 + 0.4 * std::sin(i * 6.0 / kRate)) +
                     0.03 * ((noise >> 8) / 16777216.0 - 0.5);
    samples[i] = static_cast<std::int16_t>(std::lround(v * 32767));
  }
  auto u32 = [](std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  u32(out, 36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(out, 16);
  u16(out, 1);
  u16(out, 1);
  u32(out, kRate);
  u32(out, kRate * 2);
  u16(out, 2);
  u16(out, 16);
  out.write("data", 4);
  u32(out, frames * 2);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(frames * 2));
}

// User + system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The median wall time of `runs` runs of `work`, and the mean CPU time of one run.
struct Timed {
  double wall = 0;
  double cpu = 0;
};
Timed timed(int runs, int who, const std::function<void()>& work) {
  const double before = cpu_seconds(who);
  const double wall = bench::median_seconds(
      runs, [] {}, work);
  return {wall, (cpu_seconds(who) - before) / runs};
}

std::string load_average() {
  double load[3] = {};
  if (::getloadavg(load, 3) != 3) return "load average unknown";
  return fmt::format("load average {:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

const char* mode_name(content::UpkeepMode mode) {
  switch (mode) {
    case content::UpkeepMode::Fingerprints:
      return "0 fingerprints";
    case content::UpkeepMode::Hashes:
      return "2 audio checksums";
    default:
      return "4 outlines with bands";
  }
}

}  // namespace

int main() {
  const int count = file_count();
  bench::Scratch scratch;
  const char* kept = std::getenv("VELMARA_BENCH_LIBRARY");
  fs::path library = kept != nullptr ? fs::absolute(kept).lexically_normal() : scratch.root / "library";
  if (!library.has_filename()) library = library.parent_path();
  // Beside the folder, so that `find` walks only the audio files.
  const fs::path complete_mark = library.string() + ".complete";
  const std::string complete_text = std::to_string(count);
  const bool generate = [&] {
    std::ifstream mark(complete_mark);
    std::string text;
    return !std::getline(mark, text) || text != complete_text;
  }();
  if (generate) {
    // Only a folder this bench made (its mark is there) is replaced.
    if (fs::exists(library) && !fs::exists(complete_mark)) {
      std::fprintf(stderr, "%s exists and was not made by this bench\n", library.c_str());
      return 1;
    }
    fs::remove_all(library);
    fs::create_directories(library);
    std::ofstream(complete_mark) << "generating\n";
    std::printf("generating %d files in %s...\n", count, library.c_str());
  }
  std::vector<database::FileRecord> records(count);
  std::vector<std::string> to_flac;
  for (int i = 0; i < count; ++i) {
    const fs::path folder = library / fmt::format("{:03}", i / 200);
    const int seconds = seconds_of_file(i);
    const fs::path wav = folder / fmt::format("sound {:05}.wav", i);
    if (generate) {
      fs::create_directories(folder);
      write_wav(wav, i, seconds);
    }
    database::FileRecord& record = records[i];
    record.path = wav.string();
    record.channels = 1;
    record.samplerate = kRate;
    record.duration = fmt::format("0:{:02}", seconds);
    if (i % 2 == 1) {
      to_flac.push_back(wav.string());
      record.path = (folder / fmt::format("sound {:05}.flac", i)).string();
    }
  }
  if (generate) {
    {
      std::ofstream list(scratch.root / "to-flac.txt");
      for (const auto& path : to_flac) list << path << '\0';
    }
    const std::string encode = fmt::format("xargs -0 -P 4 -n 50 flac -s -f --delete-input-file < '{}'",
                                           (scratch.root / "to-flac.txt").string());
    if (std::system(encode.c_str()) != 0) {
      std::fprintf(stderr, "flac failed\n");
      return 1;
    }
    std::ofstream(complete_mark) << complete_text << '\n';
  }

  bench::BenchWorld world(scratch.root / "appdata");
  auto opened = velmara_db::open_pool_and_migrate(scratch.root / "velmara.sqlite");
  if (!opened) return 1;
  world.state.replace(*opened);
  std::vector<const database::FileRecord*> pointers;
  for (const auto& record : records) pointers.push_back(&record);
  StageClock sink({std::string(kCheckingFilesLine), std::string(kMovedFilesLine), std::string(kReadingLine)});
  preferences::Preferences prefs;
  prefs.fetch_waveforms = true;
  prefs.batch_size = 1000;
  prefs.waveform_search_type = preferences::WaveformSearchType::Similar;
  auto upkeep = [&](content::UpkeepMode mode) {
    content::UpkeepRequest request{pointers, "Similarity Search", mode, prefs, database::new_cancel_flag(),
                                   sink,     world.context,       {}};
    return content::refresh_saved_audio_data(request);
  };
  // The job's own pass over the same files (warming the cache), then the first upkeep.
  std::vector<fs::path> paths;
  for (const auto& record : records) paths.emplace_back(record.path);
  const auto pass_started = std::chrono::steady_clock::now();
  const double pass_cpu_before = cpu_seconds(RUSAGE_SELF);
  {
    auto queue = std::make_shared<content::FingerprintQueue>();
    content::run_fingerprint_jobs(paths, std::make_shared<const std::atomic<bool>>(false), queue);
  }
  const double pass_cpu = cpu_seconds(RUSAGE_SELF) - pass_cpu_before;
  const double pass_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pass_started).count();
  sink.reset();
  const auto first_started = std::chrono::steady_clock::now();
  const double first_cpu_before = cpu_seconds(RUSAGE_SELF);
  auto first = upkeep(content::UpkeepMode::Fingerprints);
  if (!first) {
    std::fprintf(stderr, "first upkeep failed: %s\n", first.error().message.c_str());
    return 1;
  }
  const double first_cpu = cpu_seconds(RUSAGE_SELF) - first_cpu_before;
  const double first_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - first_started).count();
  std::printf(
      "first upkeep of %d files (1-30 s, half FLAC): %.1f s wall, %.1f s CPU (%llu computed, %llu unusable); "
      "the job's own pass %.1f s wall, %.1f s CPU; ratio %.2f wall, %.2f CPU (goal <= 1.10), %s\n",
      count, first_seconds, first_cpu, static_cast<unsigned long long>(first->counts.computed),
      static_cast<unsigned long long>(first->counts.unusable), pass_seconds, pass_cpu,
      first_seconds / pass_seconds, first_cpu / pass_cpu, load_average().c_str());
  const auto reading_span = sink.span(kReadingLine);
  const double before_reading =
      reading_span ? std::chrono::duration<double>(reading_span->first - first_started).count() : 0;
  const double reading =
      reading_span ? std::chrono::duration<double>(reading_span->second - reading_span->first).count() : 0;
  std::printf(
      "first upkeep's wall time: %.2f s before the reading, %.2f s reading, %.2f s after the last file\n",
      before_reading, reading, first_seconds - before_reading - reading);

  const std::string find = fmt::format("find '{}' -type f -printf '%s %T@\\n' > /dev/null", library.string());
  const Timed find_time = timed(5, RUSAGE_CHILDREN, [&] {
    if (std::system(find.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  });
  Timed fingerprints_mode;
  for (content::UpkeepMode mode : {content::UpkeepMode::Fingerprints, content::UpkeepMode::Hashes,
                                   content::UpkeepMode::OutlinesWithBands}) {
    std::uint64_t reused = 0;
    bench::start_counting_opens(library.string() + "/");
    StageSeconds stages;
    constexpr int kRuns = 5;
    const Timed again_time = timed(kRuns, RUSAGE_SELF, [&] {
      sink.reset();
      const auto started = std::chrono::steady_clock::now();
      auto again = upkeep(mode);
      stages += stage_seconds(sink, started, std::chrono::steady_clock::now());
      reused = again ? again->counts.reused : 0;
    });
    long library_opens = 0;
    for (const auto& [path, times] : bench::stop_counting_opens()) library_opens += times;
    if (mode == content::UpkeepMode::Fingerprints) fingerprints_mode = again_time;
    std::printf(
        "second upkeep, mode %s: %.3f s wall, %.3f s CPU for %d files (%llu reused), %ld library files "
        "opened (goal 0); find %.3f s wall, %.3f s CPU; ratio %.2f wall, %.2f CPU (goal <= 2), %s\n",
        mode_name(mode), again_time.wall, again_time.cpu, count, static_cast<unsigned long long>(reused),
        library_opens, find_time.wall, find_time.cpu, again_time.wall / find_time.wall,
        again_time.cpu / find_time.cpu, load_average().c_str());
    std::printf(
        "  its stages (mean wall of %d runs): checking files %.1f ms, moved-file check %.1f ms, loading "
        "saved "
        "data %.1f ms, reading stage %.1f ms\n",
        kRuns, stages.checking * 1000 / kRuns, stages.moved * 1000 / kRuns, stages.loading * 1000 / kRuns,
        stages.reading * 1000 / kRuns);
  }

  // Mode 0's share: the fingerprint blobs fetched and decoded on their own.
  std::vector<std::string> stored_paths;
  fingerprint::SavedBlobs blobs;
  double megabytes = 0;
  const Timed fetch_time = timed(3, RUSAGE_SELF, [&] {
    blobs.clear();
    auto db = sqlite::Connection::open(scratch.root / "velmara.sqlite");
    auto stmt = db->prepare("SELECT path, fingerprint FROM files WHERE fingerprint_version = 3");
    megabytes = 0;
    while (stmt && stmt->step().value_or(false)) {
      auto blob = stmt->column_blob(1);
      megabytes += static_cast<double>(blob.size()) / 1e6;
      blobs.insert_or_assign(stmt->column_text(0), std::move(blob));
    }
  });
  for (const auto& [path, blob] : blobs) stored_paths.push_back(path);
  std::vector<std::size_t> requested(stored_paths.size());
  std::iota(requested.begin(), requested.end(), std::size_t{0});
  const Timed decode_time = timed(3, RUSAGE_SELF, [&] {
    auto decoded =
        fingerprint::decode_fingerprints(stored_paths, requested, blobs, content::weak_bit_count(prefs));
    if (decoded.size() != stored_paths.size()) std::fprintf(stderr, "decode lost entries\n");
  });
  std::printf(
      "mode 0 fingerprint share: %.1f MB fetched in %.0f ms wall, %.0f ms CPU; decoded in %.0f ms wall, %.0f "
      "ms "
      "CPU, %s\n",
      megabytes, fetch_time.wall * 1000, fetch_time.cpu * 1000, decode_time.wall * 1000,
      decode_time.cpu * 1000, load_average().c_str());
  const Timed rest{fingerprints_mode.wall - fetch_time.wall - decode_time.wall,
                   fingerprints_mode.cpu - fetch_time.cpu - decode_time.cpu};
  std::printf(
      "second upkeep, mode 0 apart from the fetch and decode: %.3f s wall, %.3f s CPU; ratio to find %.2f "
      "wall, "
      "%.2f CPU (goal <= 2)\n",
      rest.wall, rest.cpu, rest.wall / find_time.wall, rest.cpu / find_time.cpu);
  velmara_db::close_and_wait(opened->pool);
  return 0;
}

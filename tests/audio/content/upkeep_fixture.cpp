// The upkeep tests' world: fake volumes, a migrated store, small files and a scripted runner.
#include "upkeep_fixture.h"

#include <fstream>

#include "fingerprint/fingerprint_blob.h"
#include "sqlite/connection.h"

namespace velmara::content::testing {

namespace fs = std::filesystem;

// Builds a fingerprint that depends on the arguments alone. The first `loud` frames are the loud
// ones, and every frame gets the same weak bits. Frame values come from multiplying the index by
// an odd number and keeping 32 bits, so they differ from one another: with seed 1, frame 0 is 1
// and frame 1 is 2654435760.
fingerprint::Fingerprint test_fingerprint(std::size_t frames, std::size_t loud, std::uint32_t seed) {
  fingerprint::Fingerprint fp;
  const std::array<std::uint8_t, 8> weak{0, 1, 2, 3, 4, 5, 6, 7};
  // Sized before the loop because pack_weak_bits writes through a pointer to each frame's own
  // stretch of the buffer.
  fp.weak.resize(frames * fingerprint::weak_bytes_per_frame(8));
  for (std::size_t i = 0; i < frames; ++i) {
    fp.frames.push_back(static_cast<std::uint32_t>(i * 2654435761u) ^ seed);
    fp.push_loud(i < loud);
    fingerprint::pack_weak_bits(weak, 8, fp.weak.data() + i * fingerprint::weak_bytes_per_frame(8));
  }
  return fp;
}

// There are at least 40 frames, so a low loud count is not also a short fingerprint: 19 gives 40
// frames with 19 loud. The hash is the same for every analysis, which lets tests compare stored
// hashes with test_analysis(0).audio_hash.
FileAnalysis test_analysis(std::uint8_t dual_mono, std::size_t loud_frames) {
  FileAnalysis analysis;
  analysis.fingerprint = test_fingerprint(std::max<std::size_t>(loud_frames, 40), loud_frames);
  analysis.outline.blocks = {200, 210, 220};
  analysis.outline.duration_s = 0.3;
  analysis.audio_hash.fill(0xab);
  analysis.dual_mono = dual_mono;
  return analysis;
}

UpkeepTest::UpkeepTest() {
  // Throws because a fatal gtest assertion can't be used in a constructor.
  if (auto opened = open_store(); !opened) throw std::runtime_error(opened.error().message);
  prefs.fetch_waveforms = true;
  prefs.batch_size = 1000;
  prefs.save_seconds = 30;
}

// Does not touch the disk, so it also serves for files that are meant to be missing.
sources::FileRecord UpkeepTest::record_of(const fs::path& path, std::uint32_t channels,
                                          std::uint32_t samplerate, std::string duration) {
  sources::FileRecord record;
  record.path = path.string();
  record.channels = channels;
  record.samplerate = samplerate;
  record.duration = std::move(duration);
  return record;
}

sources::FileRecord UpkeepTest::make_file(const fs::path& path, std::uint32_t channels,
                                          std::uint32_t samplerate, std::size_t bytes, std::string duration) {
  fs::create_directories(path.parent_path());
  // Replaces an existing file, which tests use to change its size. The temporary stream closes at
  // the end of the statement, so size and time are settled before the caller uses them.
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  return record_of(path, channels, samplerate, std::move(duration));
}

Result<UpkeepResult> UpkeepTest::refresh(const std::vector<sources::FileRecord>& records, UpkeepMode mode,
                                         const Script& script) {
  // The request refers to the caller's records through these pointers, in the same order.
  std::vector<const sources::FileRecord*> pointers;
  for (const auto& record : records) pointers.push_back(&record);
  // `jobs` describes the latest refresh only.
  jobs.clear();
  UpkeepRequest request{pointers, "Similarity Search", mode, prefs, cancel, events, context, {}, memory};
  request.measured = measured;
  // With real_jobs set, run_jobs stays unset and `jobs` stays empty, so such tests judge by the
  // counts and the rows.
  if (!real_jobs)
    request.run_jobs = [this, &script](std::vector<fs::path> paths,
                                       std::shared_ptr<const std::atomic<bool>> flag,
                                       std::shared_ptr<FingerprintQueue> queue) {
      for (std::size_t i = 0; i < paths.size(); ++i) {
        // Noted before the flag is looked at, so `jobs` also lists paths that are answered with
        // NotRun.
        jobs.push_back(paths[i].string());
        if (flag->load()) {
          queue->send({i, NotRun{}});
          continue;
        }
        FingerprintOutcome outcome{i, script ? script(paths[i]) : test_analysis(0)};
        // As the workers do: a usable fingerprint comes with its blob.
        const auto* analysis = std::get_if<FileAnalysis>(&outcome.result);
        if (analysis != nullptr && analysis->fingerprint.view().usable())
          outcome.fingerprint_blob = fingerprint::encode_fingerprint(analysis->fingerprint);
        queue->send(std::move(outcome));
      }
      queue->close();
    };
  return refresh_saved_audio_data(request);
}

// Works through a connection of its own on the store's file, so the running store does not see
// these changes as its own commits. The timeout waits up to five seconds for a lock.
void UpkeepTest::exec(const std::string& sql) const {
  auto db = sqlite::Connection::open(store_file());
  ASSERT_TRUE(db) << db.error().message;
  db->set_busy_timeout(5000);
  auto done = db->exec(sql);
  ASSERT_TRUE(done) << done.error().message << " in " << sql;
}

// Reads the first column of the first row. A failing step also gives -1; failures to open or
// prepare throw, as a fatal assertion needs a void function.
std::int64_t UpkeepTest::query_int(const std::string& sql) const {
  auto db = sqlite::Connection::open(store_file());
  if (!db) throw std::runtime_error(db.error().message);
  db->set_busy_timeout(5000);
  auto stmt = db->prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().message + " in " + sql);
  auto row = stmt->step();
  if (!row || !*row) return -1;
  return stmt->is_null(0) ? -2 : stmt->column_int(0);
}

}  // namespace velmara::content::testing

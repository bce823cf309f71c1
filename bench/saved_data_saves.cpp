// Saving 100,000 read outcomes through save_levels_and_hashes in batches of 1000 (fingerprint,
// dual-mono, audio checksum and level outline steps, one transaction each per batch), against the
// same statements run by the sqlite3 shell in one transaction. Prints the load average beside the
// ratio.
#include <fstream>

#include "store/row_access.h"
#include "store/store_files.h"
#include "store/store_open.h"
#include "support/report.h"
#include "support/store_bench.h"

namespace fs = std::filesystem;
using namespace velmara;

namespace {

using velmara::bench::load_average;

// Steps a linear congruential generator modulo 2^32 before each byte and keeps the top eight bits,
// since the low bits of such a generator repeat after short periods. Equal seeds give equal bytes,
// so script and batches can be rebuilt alike: seed 0 steps to 1013904223, whose top byte is 60.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (auto& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  return bytes;
}

// Spells the bytes as an SQLite blob literal, padding each to two digits because the literal needs
// an even count: the single byte 60 becomes X'3C'.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out = "X'";
  for (std::uint8_t byte : bytes) out += fmt::format("{:02X}", byte);
  return out + "'";
}

}  // namespace

int main() {
  constexpr int kOutcomes = 100'000;
  // Must divide kOutcomes evenly: the batch count below is a truncated quotient, and a remainder
  // would make i / kBatch index past the last batch.
  constexpr std::size_t kBatch = 1000;
  bench::Scratch scratch;
  // Migrated once and closed before it is copied, so that schema creation stays out of both
  // timings.
  fs::path empty = scratch.root / "empty.sqlite";
  {
    auto made = store::open_pool_and_migrate(empty);
    if (!made) return 1;
    store::close_and_wait(made->pool);
  }
  std::vector<store::SaveBatch> batches(kOutcomes / kBatch);
  std::ofstream script(scratch.root / "saves.sql");
  script << "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\nBEGIN;\n";
  // Used as a CASE condition without ELSE: a stored value survives while size and mtime match and
  // turns NULL otherwise. SET expressions read the row as it was before the update, so assigning
  // size there doesn't disturb the test.
  const std::string same = "files.size = excluded.size AND files.mtime_ns = excluded.mtime_ns";
  for (int i = 0; i < kOutcomes; ++i) {
    store::SaveBatch& batch = batches[i / kBatch];
    const store::FileIdentity key{fmt::format("/Volumes/SFX/Library/{:08}.wav", i), 1000 + i, i * 1000LL};
    auto fingerprint = bytes_of(600, i);
    auto hash = bytes_of(16, i + 7);
    auto outline = bytes_of(120, i + 13);
    const std::int64_t verdict = i % 3;
    // On an empty table the first statement inserts the row, the second meets its path and keeps
    // the fingerprint, and the third finds the same identity and fills in the hash.
    script << fmt::format(
        "INSERT INTO files (path, size, mtime_ns, fingerprint, fingerprint_version) VALUES ('{0}', {1}, {2}, "
        "{3}, 3) "
        "ON CONFLICT (path) DO UPDATE SET dual_mono = CASE WHEN {4} THEN files.dual_mono END, audio_hash = "
        "CASE WHEN "
        "{4} THEN files.audio_hash END, size = excluded.size, mtime_ns = excluded.mtime_ns, fingerprint = "
        "excluded.fingerprint, fingerprint_version = excluded.fingerprint_version;\n"
        "INSERT INTO files (path, size, mtime_ns, dual_mono) VALUES ('{0}', {1}, {2}, {5}) ON CONFLICT "
        "(path) DO "
        "UPDATE SET fingerprint = CASE WHEN {4} THEN files.fingerprint END, fingerprint_version = CASE WHEN "
        "{4} THEN "
        "files.fingerprint_version END, audio_hash = CASE WHEN {4} THEN files.audio_hash END, size = "
        "excluded.size, "
        "mtime_ns = excluded.mtime_ns, dual_mono = excluded.dual_mono;\n"
        "UPDATE files SET audio_hash = {6} WHERE path = '{0}' AND size = {1} AND mtime_ns = {2};\n"
        "INSERT INTO levels (path, size, mtime_ns, data) VALUES ('{0}', {1}, {2}, {7}) ON CONFLICT (path) DO "
        "UPDATE "
        "SET size = excluded.size, mtime_ns = excluded.mtime_ns, data = excluded.data;\n",
        key.path, key.size, key.mtime_ns, hex(fingerprint), same, verdict, hex(hash), hex(outline));
    // Moved only after the script text has been formatted from the same vectors.
    batch.fingerprints.push_back({key, std::move(fingerprint)});
    batch.dual_mono.push_back({key.path, key.size, key.mtime_ns, verdict});
    batch.hashes.push_back({key, std::move(hash)});
    batch.outlines.push_back({key, std::move(outline)});
  }
  script << "COMMIT;\n";
  // Flushes the buffered text before the shell reads the file.
  script.close();

  fs::path target = scratch.root / "target.sqlite";
  auto fresh = [&] {
    store::remove_side_files(target);
    fs::copy_file(empty, target);
  };
  const double shell =
      bench::median_seconds(3, fresh, [&] { bench::sqlite3_shell(target, scratch.root / "saves.sql"); });
  // Opening the pool and waiting for it to close count towards this time.
  const double store = bench::median_seconds(3, fresh, [&] {
    auto opened = store::open_pool_and_migrate(target);
    if (!opened) return;
    for (const auto& batch : batches) store::save_levels_and_hashes(batch, opened->pool, 3);
    store::close_and_wait(opened->pool);
  });
  // The goal is only printed; a ratio above it doesn't change the exit code.
  std::printf(
      "save_levels_and_hashes of %d outcomes in batches of %zu (4 steps): velmara %.3f s, sqlite3 shell in "
      "one "
      "transaction %.3f s, ratio %.2f (goal <= 1.5), %s\n",
      kOutcomes, kBatch, store, shell, store / shell, load_average().c_str());
  return 0;
}

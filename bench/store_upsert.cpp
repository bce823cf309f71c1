// Upserting 100,000 saved rows in batches of 1000 through the store's upsert, against the same
// statements run by the sqlite3 shell in one transaction.
#include <fstream>

#include "store/row_access.h"
#include "store/store_files.h"
#include "store/store_open.h"
#include "support/store_bench.h"

namespace fs = std::filesystem;
using namespace velmara;

int main() {
  constexpr int kRows = 100'000;
  constexpr int kBatch = 1000;
  bench::Scratch scratch;
  fs::path empty = scratch.root / "empty.sqlite";
  {
    auto made = store::open_pool_and_migrate(empty);
    if (!made) return 1;
    store::close_and_wait(made->pool);
  }
  std::vector<store::DualMonoRow> rows;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back({fmt::format("/Volumes/SFX/Library/{:08}.wav", i), 1000 + i, i * 1000LL, i % 3});
  }
  {
    std::ofstream script(scratch.root / "upsert.sql");
    script << "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\nBEGIN;\n";
    for (const auto& row : rows) {
      // files.* is the stored row and excluded.* the incoming one. Each right-hand side reads the
      // row as it was before the update, so setting size and mtime_ns in the same statement does
      // not disturb the comparisons. When either differs, the CASE has no ELSE and yields NULL,
      // which clears the fingerprint, its version and the audio hash.
      script
          << "INSERT INTO files (path, size, mtime_ns, dual_mono) VALUES ('" << row.path << "', " << row.size
          << ", " << row.mtime_ns << ", " << row.dual_mono
          << ") ON CONFLICT (path) DO UPDATE SET fingerprint = CASE WHEN files.size = excluded.size AND "
             "files.mtime_ns = excluded.mtime_ns THEN files.fingerprint END, fingerprint_version = CASE WHEN "
             "files.size = excluded.size AND files.mtime_ns = excluded.mtime_ns THEN "
             "files.fingerprint_version "
             "END, audio_hash = CASE WHEN files.size = excluded.size AND files.mtime_ns = excluded.mtime_ns "
             "THEN "
             "files.audio_hash END, size = excluded.size, mtime_ns = excluded.mtime_ns, dual_mono = "
             "excluded.dual_mono;\n";
    }
    script << "COMMIT;\n";
  }
  fs::path target = scratch.root / "target.sqlite";
  auto fresh = [&] {
    store::remove_side_files(target);
    fs::copy_file(empty, target);
  };
  double shell =
      bench::median_seconds(5, fresh, [&] { bench::sqlite3_shell(target, scratch.root / "upsert.sql"); });
  // Opening and closing the pool are part of the work handed over for timing. Inside this
  // initializer store:: still means the namespace, since name lookup before :: ignores variables.
  double store = bench::median_seconds(5, fresh, [&] {
    auto opened = store::open_pool_and_migrate(target);
    if (!opened) return;
    for (std::size_t start = 0; start < rows.size(); start += kBatch) {
      // kRows must stay a multiple of kBatch, or the last batch's end iterator would pass
      // rows.end(); here the last start is 99,000 and its batch ends at exactly 100,000.
      std::vector<store::DualMonoRow> batch(rows.begin() + start, rows.begin() + start + kBatch);
      if (auto saved = store::save_dual_mono_results(opened->pool, batch); !saved) {
        std::fprintf(stderr, "upsert failed: %s\n", saved.error().message.c_str());
        // Leaving the loop rather than the lambda still reaches the close below.
        break;
      }
    }
    store::close_and_wait(opened->pool);
  });
  std::printf(
      "upsert of %d rows in batches of %d: velmara %.3f s, sqlite3 shell %.3f s, ratio %.2f (goal <= 1.5)\n",
      kRows, kBatch, store, shell, store / shell);
  return 0;
}

// Merging a 1,000,000-row store into an empty one, against the sqlite3 shell's plain
// INSERT INTO main.files SELECT * FROM src.files on the same files.
#include <fstream>

#include "store/merge.h"
#include "store/store_files.h"
#include "store/store_open.h"
#include "support/store_bench.h"

namespace fs = std::filesystem;
using namespace velmara;

int main() {
  constexpr int kRows = 1'000'000;
  bench::Scratch scratch;
  bench::BenchWorld world(scratch.root / "app");
  fs::path source = scratch.root / "source.sqlite";
  fs::path empty = scratch.root / "empty.sqlite";
  // Each pool is closed before going on because empty.sqlite is later copied as a single file,
  // which would leave behind anything still in a write-ahead log beside it.
  for (const auto& file : {source, empty}) {
    auto made = store::open_pool_and_migrate(file);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().message.c_str());
      return 1;
    }
    store::close_and_wait(made->pool);
  }
  {
    std::ofstream fill(scratch.root / "fill.sql");
    // The recursion stops at i = kRows, so rows run from 1 to 1,000,000; i = 5 gives 00000005.wav
    // with 1005, 5000 and 5 % 3 = 2. The checkpoint follows COMMIT because SQLite cannot run one
    // inside an open write transaction, and it moves the rows from the log into source.sqlite
    // itself.
    fill << "BEGIN;\n"
         << "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " << kRows << ")\n"
         << "INSERT INTO files SELECT printf('/Volumes/SFX/Library/%08d.wav', i), 1000 + i, i * 1000, i % 3, "
            "randomblob(400), 3, randomblob(16) FROM n;\n"
         << "COMMIT;\nPRAGMA wal_checkpoint(TRUNCATE);\n";
  }
  if (!bench::sqlite3_shell(source, scratch.root / "fill.sql")) return 1;
  {
    std::ofstream plain(scratch.root / "plain.sql");
    plain << "ATTACH '" << source.string() << "' AS src;\nINSERT INTO main.files SELECT * FROM src.files;\n";
  }
  fs::path target = scratch.root / "target.sqlite";
  auto fresh = [&] {
    store::remove_side_files(target);
    // copy_file without options throws when the destination exists, so the previous run's target
    // has to be gone by now.
    fs::copy_file(empty, target);
  };
  double shell =
      bench::median_seconds(3, fresh, [&] { bench::sqlite3_shell(target, scratch.root / "plain.sql"); });
  double merge = bench::median_seconds(3, fresh, [&] {
    auto merged = store::merge_saved_data(world.context, target, source, {0, 950});
    if (!merged) std::fprintf(stderr, "merge failed: %s\n", merged.error().message.c_str());
  });
  std::printf("merge of %d rows: velmara %.3f s, sqlite3 shell %.3f s, ratio %.2f (goal <= 2)\n", kRows,
              merge, shell, merge / shell);
  return 0;
}

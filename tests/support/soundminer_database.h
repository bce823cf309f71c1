// Writer of Soundminer test databases in the shared layout (table justinmetadata with its
// playlist and folder tables; every row's folder is listed in justinrdb_Pathname, as Soundminer
// lists it), plus a generator of large libraries for benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sqlite/connection.h"

namespace velmara::test_support {

// A column value as SQLite stores it.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

struct SoundminerRow {
  std::optional<std::int64_t> recid;  // none: the next free recid
  SqlValue filepath;                  // full path; Filename and Pathname are derived from it
  SqlValue duration = std::string("0:01.000");
  SqlValue description = std::string();
  SqlValue channels = std::int64_t{2};
  SqlValue bitdepth = std::int64_t{24};
  SqlValue samplerate = std::int64_t{48000};
  std::vector<std::pair<std::string, SqlValue>> columns;  // further columns by name
};

class SoundminerDatabase {
 public:
  // Creates a new file with the Soundminer layout (replacing an existing file).
  explicit SoundminerDatabase(const std::filesystem::path& file);
  SoundminerDatabase(const SoundminerDatabase&) = delete;
  SoundminerDatabase& operator=(const SoundminerDatabase&) = delete;

  // Returns the row's recid.
  std::int64_t add(const SoundminerRow& row);
  std::int64_t add(std::string_view filepath) {
    SoundminerRow row;
    row.filepath = std::string(filepath);
    return add(row);
  }
  void add_playlist_entry(std::int64_t playlist, std::int64_t recid);
  // Runs SQL (several statements allowed); throws std::runtime_error on failure.
  void exec(std::string_view sql);
  void begin() { exec("BEGIN"); }
  void commit() { exec("COMMIT"); }
  const std::filesystem::path& file() const { return file_; }
  // "sqlite://" followed by the file path.
  std::string url() const;

 private:
  std::filesystem::path file_;
  sqlite::Connection db_;
};

struct LibraryShape {
  std::uint64_t records = 1000;
  std::uint32_t seed = 1;
  // Folder under which the generated paths lie (the files themselves are not made).
  std::string root = "/media/user/SFX Library";
  // Every n-th record is a copy of an earlier one (same file name in another folder); 0: none.
  std::uint32_t copy_every = 10;
  // Words added to every description, as the long descriptions of a catalogued library.
  std::uint32_t description_words = 0;
};

// Writes a library of `shape.records` rows into a new database file, quickly (one transaction,
// prepared statements). Paths, names, descriptions and durations look like a real library.
void generate_soundminer_library(const std::filesystem::path& file, const LibraryShape& shape);

}  // namespace velmara::test_support

// The generated library the search benchmarks run over: 1,000,000 records, every third a copy,
// with descriptions as long as a catalogued library's.
// VELMARA_BENCH_LIBRARY names a file to keep between runs (generated there when missing);
// without it a scratch file is generated for this run and removed when the run ends.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "support/soundminer_database.h"

namespace velmara::bench {

class SearchLibrary {
 public:
  static constexpr std::uint64_t kRecords = 1'000'000;
  // Long descriptions, so that a record's reply is as long as a catalogued library's (~280 bytes).
  static constexpr std::uint32_t kDescriptionWords = 7;

  // `scratch_name` names the scratch file when no library is kept.
  explicit SearchLibrary(std::string_view scratch_name) {
    const char* kept = std::getenv("VELMARA_BENCH_LIBRARY");
    kept_ = kept != nullptr;
    file_ =
        kept_ ? std::filesystem::path(kept)
              : std::filesystem::temp_directory_path() / fmt::format("{}-{}.sqlite", scratch_name, getpid());
    if (kept_ && std::filesystem::exists(file_)) return;
    test_support::LibraryShape shape;
    shape.records = kRecords;
    shape.copy_every = 3;
    shape.description_words = kDescriptionWords;
    std::printf("generating %llu records (every 3rd a copy)...\n", static_cast<unsigned long long>(kRecords));
    test_support::generate_soundminer_library(file_, shape);
  }
  ~SearchLibrary() {
    std::error_code ignored;
    if (!kept_) std::filesystem::remove(file_, ignored);
  }
  SearchLibrary(const SearchLibrary&) = delete;
  SearchLibrary& operator=(const SearchLibrary&) = delete;

  const std::filesystem::path& file() const { return file_; }

 private:
  bool kept_ = false;
  std::filesystem::path file_;
};

}  // namespace velmara::bench

// The sqlite3 shell as the reference a benchmark measures itself against in the same run: one run
// of the shell over a database file, the SQL on its standard input and its output dropped.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace velmara::bench {

// Wall seconds of one sqlite3 shell run of `sql` on `database`, from the start of the shell to its
// exit. A run that fails ends the benchmark: without its reference a figure means nothing.
inline double sqlite3_shell_seconds(const std::filesystem::path& database, std::string_view sql) {
  const std::string command = fmt::format("sqlite3 '{}' > /dev/null", database.string());
  const auto start = std::chrono::steady_clock::now();
  FILE* shell = ::popen(command.c_str(), "w");
  const bool sent = shell != nullptr && std::fwrite(sql.data(), 1, sql.size(), shell) == sql.size();
  const int status = shell != nullptr ? ::pclose(shell) : -1;
  if (!sent || status != 0) {
    std::fprintf(stderr, "sqlite3 failed on %s: %.*s\n", database.c_str(), static_cast<int>(sql.size()),
                 sql.data());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velmara::bench

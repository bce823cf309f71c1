// compare_databases: profiles 2 to 12 Soundminer databases and measures how much each pair
// overlaps in files (the same filepath), sounds (the same lower-cased file name stem and duration
// text) and libraries. Each database is opened read-only through the compare pool, read in one
// pass whose rows go straight into its sets, and closed before the next is opened; the sets keep
// one 64-bit hash per distinct text, never the texts. Nothing of the application is read or changed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_app.h"
#include "mcp/message.h"

namespace velmara::mcp {

// The distinct hashes of a set of texts, ascending.
class TextHashSet {
 public:
  void add(std::string_view text);
  // Sorts and drops repeats; add nothing after it.
  void seal();
  std::size_t size() const { return hashes_.size(); }
  bool contains(std::uint64_t hash) const;
  const std::vector<std::uint64_t>& hashes() const { return hashes_; }

 private:
  std::vector<std::uint64_t> hashes_;
};

// How many hashes the two sets share: the smaller is walked, each looked up in the larger.
std::size_t count_common_keys(const TextHashSet& a, const TextHashSet& b);

// The stem of `filename` (before its last "."), lower-cased, a U+0000, then the duration text.
std::string sound_key(std::string_view filename, std::string_view duration);

struct ComparedDatabase {
  std::string name;
  std::uint64_t records = 0;
  TextHashSet paths;
  TextHashSet sounds;
  std::map<std::string, std::uint64_t, std::less<>> libraries;
};

// One database read whole; the error is "Couldn't read {path}: {reason}".
tl::expected<ComparedDatabase, std::string> read_compared_database(const std::string& path);

// The answer for the databases in path order.
McpJson comparison_answer(const std::vector<ComparedDatabase>& databases);

// The paths given as strings in `paths`, in order.
std::vector<std::string> compare_paths_argument(const McpJson& arguments);

// The whole tool over the given paths: "Give 2 to 12 database paths" or the first failure.
ToolOutcome compare_databases_at(const std::vector<std::string>& paths);

// The tool, run on the blocking pool.
boost::asio::awaitable<ToolOutcome> compare_databases(const McpApp& app, const McpJson& arguments);

}  // namespace velmara::mcp

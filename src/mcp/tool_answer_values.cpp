// Path parts are split once; a drive is found from the leading parts alone.
#include "mcp/tool_answer_values.h"

#include <algorithm>
#include <vector>

#include "text/utf8.h"

namespace velmara::mcp {
namespace {

// Prepares values for tool answers: shortened text, printable paths, a path's drive and top
// folder, and the most frequent names of a count. path_drive and path_top_folder share path_parts
// and drive_place, so both agree on where a drive ends. They work on the text alone and never
// touch the disk.
constexpr std::size_t kShortenedCharacters = 120;

std::vector<std::string_view> path_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      // Empty parts are dropped, so "//a\b/" gives "a" and "b". The parts are views into the text,
      // which must outlive them.
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Where the drive's name lies among the parts and how many parts it spans.
struct DrivePlace {
  std::size_t name_at = 0;
  std::size_t depth = 0;  // 0: no drive
  bool leading_slash = true;
};

DrivePlace drive_place(const std::vector<std::string_view>& parts) {
  const std::size_t n = parts.size();
  if (n == 0) return {};
  // Has no length check, unlike the next cases, so name_at can lie past the end for a bare
  // "/Volumes"; path_drive tests for that.
  if (parts[0] == "Volumes") return {1, 2, true};
  if (parts[0] == "mnt" && n >= 2) return {1, 2, true};
  if (parts[0] == "media" && n >= 3) return {2, 3, true};
  if (parts[0] == "run" && n >= 4 && parts[1] == "media") return {3, 4, true};
  if (parts[0].ends_with(':')) return {0, 1, false};
  return {};
}

}  // namespace

std::string shorten_text(std::string_view text) {
  std::string valid = text::utf8_lossy(text);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Skips UTF-8 continuation bytes, so the cut falls only where a character starts. Exactly 120
    // characters stay whole; a 121st is replaced by the ellipsis.
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) continue;
    if (characters == kShortenedCharacters) {
      valid.resize(i);
      valid += "\u2026";
      return valid;
    }
    ++characters;
  }
  return valid;
}

std::string path_text(std::string_view path) {
  return text::is_valid_utf8(path) ? std::string(path) : std::string("Invalid Path");
}

std::string path_drive(std::string_view text) {
  const auto parts = path_parts(text);
  const DrivePlace place = drive_place(parts);
  if (place.depth == 0 || place.name_at >= parts.size()) return "Startup disk";
  return std::string(parts[place.name_at]);
}

std::string path_top_folder(std::string_view text) {
  const auto parts = path_parts(text);
  const std::size_t n = parts.size();
  const DrivePlace place = drive_place(parts);
  const std::size_t d = place.depth;
  // Leaves out the last part, the file, and keeps at most two folders below the drive:
  // /Volumes/X/a/b/c/f.wav has n 6 and d 2, giving 4 parts, /Volumes/X/a/b.
  std::size_t end = n == 0 ? 0 : std::min(n - 1, d + 2);
  // Keeps the drive whole when nothing follows it: /Volumes/X would otherwise shrink to /Volumes.
  end = std::max(end, std::min(d, n));
  std::string folder = place.leading_slash ? "/" : "";
  for (std::size_t i = 0; i < end; ++i) {
    if (i > 0) folder += '/';
    folder += parts[i];
  }
  return folder;
}

McpJson top_counts(CountMap counts, std::size_t limit) {
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  entries.reserve(counts.size());
  for (auto& [name, count] : counts) entries.emplace_back(name, count);
  counts.clear();
  auto order = [](const auto& a, const auto& b) {
    // Equal counts fall back to the name, so the answer doesn't depend on the map's order.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  const std::size_t kept = std::min(limit, entries.size());
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end(),
                    order);
  McpJson list = McpJson::array();
  for (std::size_t i = 0; i < kept; ++i)
    list.push_back(McpJson{{"count", entries[i].second}, {"name", entries[i].first}});
  return list;
}

}  // namespace velmara::mcp

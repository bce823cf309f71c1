// File identity: the path text (Unicode NFC), size and modification time under which saved
// audio data is stored. Saved data belongs to a file only while all three are unchanged. For a
// registered split-mono record the identity covers every member file of its set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmara::sources {

struct FileIdentity {
  std::string path;           // normalize_path_text of the path
  std::int64_t size = 0;      // bytes (the sum over a split-mono set)
  std::int64_t mtime_ns = 0;  // last write, ns since 1970 (the latest of a set); never negative
  bool operator==(const FileIdentity&) const = default;
};

// The path as text, invalid parts replaced by U+FFFD, in NFC.
std::string normalize_path_text(const std::filesystem::path& path);

// None when the file (or a member of its split-mono set) cannot be read or was last written
// before 1970.
std::optional<FileIdentity> file_size_and_mtime(const std::filesystem::path& path);

// The identity of `path` as the leader of the set `members` (which holds `path` itself); for
// callers that have resolved the set already.
std::optional<FileIdentity> set_size_and_mtime(const std::filesystem::path& path,
                                               const std::vector<std::filesystem::path>& members);

}  // namespace velmara::sources

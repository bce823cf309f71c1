// File identity: the path text as the disk spells it, size and modification time under which
// saved audio data is stored, so two files whose names differ only in Unicode form keep a row
// each. Saved data belongs to a file only while all three are unchanged. For a registered
// split-mono record the identity covers every member file of its set.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::sources {

struct FileIdentity {
  std::string path;           // normalize_path_text of the path
  std::int64_t size = 0;      // bytes (the sum over a split-mono set)
  std::int64_t mtime_ns = 0;  // last write, ns since 1970 (the latest of a set); never negative
  bool operator==(const FileIdentity&) const = default;
};

// The path as text, invalid parts replaced by U+FFFD; its Unicode form is kept as given (give it
// the disk's spelling: that is the key).
std::string normalize_path_text(std::string_view path);

// None when the file (or a member of its split-mono set) cannot be read or was last written
// before 1970.
std::optional<FileIdentity> file_size_and_mtime(const std::filesystem::path& path);

struct SizeAndTime {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// A stat(2) answer's size and time as an identity holds them; none for a file last written
// before 1970.
std::optional<SizeAndTime> size_and_time_of(const struct stat& info);

// A split-mono set's size and time with `member` counted in: the sizes add up, the latest time
// stands.
SizeAndTime with_member(SizeAndTime set, const SizeAndTime& member);

// Whether file_size_and_mtime measures `path` by itself: it has no channel suffix, so no set is
// looked for.
bool measured_alone(std::string_view path);

}  // namespace velmara::sources

// File identities from stat(2); split-mono sets add up their members.
#include "sources/file_identity.h"

#include <sys/stat.h>

#include <algorithm>

#include "audio/split/split_mono.h"
#include "text/utf8.h"

namespace velmara::sources {
using text::utf8_lossy;

namespace {

std::optional<SizeAndTime> stat_file(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return std::nullopt;
  return size_and_time_of(info);
}

// The identity of `path` as the leader of the set `members` (which holds `path` itself).
std::optional<FileIdentity> set_size_and_mtime(const std::filesystem::path& path,
                                               const std::vector<std::filesystem::path>& members) {
  // The total starts with the leader's own size and time, which is why the loop passes over the
  // leader among the members; otherwise its size would count twice.
  auto total = stat_file(path.c_str());
  if (!total) return std::nullopt;
  for (const auto& member : members) {
    if (member.native() == path.native()) continue;
    auto other = stat_file(member.c_str());
    // One unreadable member voids the whole identity, since a partial sum would look like a
    // different set.
    if (!other) return std::nullopt;
    *total = with_member(*total, *other);
  }
  return FileIdentity{normalize_path_text(path.native()), total->size, total->mtime_ns};
}

}  // namespace

std::optional<SizeAndTime> size_and_time_of(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  // Seconds and nanoseconds become one number: 3 s and 5 ns give 3000000005.
  std::int64_t ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  return SizeAndTime{static_cast<std::int64_t>(info.st_size), ns};
}

// A set of 100 bytes at time 5 with a member of 50 bytes at time 9 becomes 150 bytes at time 9.
SizeAndTime with_member(SizeAndTime set, const SizeAndTime& member) {
  return {set.size + member.size, std::max(set.mtime_ns, member.mtime_ns)};
}

std::string normalize_path_text(std::string_view path) {
  // ASCII is already valid UTF-8 and needs no repair.
  if (text::is_ascii(path)) return std::string(path);
  return utf8_lossy(path);
}

bool measured_alone(std::string_view path) {
  return !split::parse_channel_suffix(path);
}

std::optional<FileIdentity> file_size_and_mtime(const std::filesystem::path& path) {
  if (!measured_alone(path.native())) {
    // A channel suffix alone does not make a set: when no siblings are found, the file is measured
    // by itself below.
    if (auto members = split::monoset_siblings(path)) return set_size_and_mtime(path, *members);
  }
  auto own = stat_file(path.c_str());
  if (!own) return std::nullopt;
  return FileIdentity{normalize_path_text(path.native()), own->size, own->mtime_ns};
}

}  // namespace velmara::sources

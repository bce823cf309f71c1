// File identities from stat(2); split-mono sets add up their members.
#include "sources/file_identity.h"

#include <sys/stat.h>

#include <algorithm>

#include "audio/split/split_mono.h"
#include "text/utf8.h"

namespace velmara::sources {
using text::nfc;
using text::utf8_lossy;

namespace {

struct SizeAndTime {
  std::int64_t size;
  std::int64_t mtime_ns;
};

std::optional<SizeAndTime> stat_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  std::int64_t ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  return SizeAndTime{static_cast<std::int64_t>(info.st_size), ns};
}

}  // namespace

std::string normalize_path_text(const std::filesystem::path& path) {
  return nfc(utf8_lossy(path.native()));
}

std::optional<FileIdentity> file_size_and_mtime(const std::filesystem::path& path) {
  if (split::parse_channel_suffix(path.native())) {
    if (auto members = split::monoset_siblings(path)) return set_size_and_mtime(path, *members);
  }
  auto own = stat_file(path);
  if (!own) return std::nullopt;
  return FileIdentity{normalize_path_text(path), own->size, own->mtime_ns};
}

std::optional<FileIdentity> set_size_and_mtime(const std::filesystem::path& path,
                                               const std::vector<std::filesystem::path>& members) {
  auto own = stat_file(path);
  if (!own) return std::nullopt;
  FileIdentity identity{normalize_path_text(path), own->size, own->mtime_ns};
  for (const auto& member : members) {
    if (member.native() == path.native()) continue;
    auto other = stat_file(member);
    if (!other) return std::nullopt;
    identity.size += other->size;
    identity.mtime_ns = std::max(identity.mtime_ns, other->mtime_ns);
  }
  return identity;
}

}  // namespace velmara::sources

// Expanding, checking and acting on the removed records' audio files.
#include "process/removed_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "app/file_job.h"
#include "app/path_text.h"
#include "app/status.h"
#include "audio/split/split_mono.h"
#include "database/file_identity.h"
#include "logging/log.h"
#include "platform/trash.h"
#include "process/swap.h"
#include "velmara_db/forget.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;

using Inode = std::pair<dev_t, ino_t>;

std::optional<Inode> inode_of(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
  return Inode{facts.st_dev, facts.st_ino};
}

// Keeps the first of each path text and of each file on disk.
class OnceEach {
 public:
  bool first(const std::string& path) {
    if (!texts_.insert(path).second) return false;
    if (auto inode = inode_of(path); inode && !inodes_.insert(*inode).second) return false;
    return true;
  }

 private:
  std::set<std::string> texts_;
  std::set<Inode> inodes_;
};

std::vector<std::string> set_of(const std::string& path) {
  std::vector<std::string> members;
  if (auto siblings = split::monoset_siblings(path)) {
    for (const auto& member : *siblings) members.push_back(member.string());
  } else {
    members.push_back(path);
  }
  return members;
}

std::string name_of(std::string_view path) {
  return std::string(app::posix_file_name(path));
}

void detail(core::EventSink& sink, unsigned progress, std::string_view message) {
  app::report_search_progress(sink, "Removing Files", progress, message);
}

}  // namespace

RemovedFiles expand_removed_files(const std::vector<std::string>& files, const FileAction& action) {
  RemovedFiles out;
  OnceEach expanded;
  OnceEach forget;
  std::size_t own = 0;
  for (const auto& path : files) {
    if (!std::holds_alternative<codex::KeepFile>(action) && forget.first(path)) out.forget.push_back(path);
    for (auto& member : set_of(path)) {
      if (!expanded.first(member)) continue;
      if (member == path) ++own;
      out.expanded.push_back(std::move(member));
    }
  }
  out.added_partners = out.expanded.size() - own;
  return out;
}

Result<std::set<std::string>> files_still_named(sqlite::Connection& connection,
                                                const std::vector<std::string>& candidates) {
  std::set<std::string> kept;
  if (candidates.empty()) return kept;
  std::set<std::string> texts(candidates.begin(), candidates.end());
  std::map<std::string, std::vector<std::string>> by_name;
  for (const auto& path : candidates) by_name[name_of(path)].push_back(path);
  std::map<std::string, std::optional<Inode>> candidate_inode;

  auto statement = connection.prepare("SELECT FilePath FROM justinmetadata");
  if (!statement) return tl::unexpected(statement.error());
  while (true) {
    auto row = statement->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    if (statement->is_null(0)) continue;
    const std::string_view path = statement->column_text_view(0);
    if (auto found = texts.find(std::string(path)); found != texts.end()) {
      kept.insert(*found);
      continue;
    }
    auto same_name = by_name.find(name_of(path));
    if (same_name == by_name.end()) continue;
    const auto remaining = inode_of(std::string(path));
    if (!remaining) continue;
    for (const auto& candidate : same_name->second) {
      auto [slot, fresh] = candidate_inode.try_emplace(candidate);
      if (fresh) slot->second = inode_of(candidate);
      if (slot->second == remaining) kept.insert(candidate);
    }
  }
  // One named member of a split set keeps the whole set.
  for (const auto& path : candidates) {
    auto members = set_of(path);
    bool any = false;
    for (const auto& member : members) any = any || kept.count(member) > 0;
    if (any) kept.insert(members.begin(), members.end());
  }
  return kept;
}

void leave_out_kept_files(RemovedFiles& files, const std::set<std::string>& kept) {
  if (kept.empty()) return;
  auto& log = logging::logger("velmara_lib");
  for (const auto& path : kept) log.info("Kept {}: a remaining record still uses it", path);
  std::erase_if(files.expanded, [&](const std::string& path) { return kept.count(path) > 0; });
  std::erase_if(files.forget, [&](const std::string& path) { return kept.count(path) > 0; });
}

Result<void> manage_removed_files(const RemovedFiles& files, const FileAction& action,
                                  core::EventSink& sink) {
  auto& log = logging::logger("velmara_lib");
  log.info("Removing Files");
  detail(sink, 0, "Preparing to remove files... Checking Validity");
  if (files.added_partners > 0)
    log.info("Removing Files: {} split partner files go with their records", files.added_partners);
  const std::vector<std::string> valid = app::keep_existing_files(files.expanded);
  log.info("Valid files to process: {}/{}", valid.size(), files.expanded.size());
  detail(sink, 10, fmt::format("Processing {} valid files", valid.size()));
  if (valid.empty()) {
    detail(sink, 100, "No files to process");
    return {};
  }
  const std::size_t n = valid.size();
  auto progress = [n](std::size_t i) { return static_cast<unsigned>(i * 90 / n + 10); };

  if (std::holds_alternative<codex::KeepFile>(action)) {
    detail(sink, 100, "File removal complete");
    return {};
  }
  if (std::holds_alternative<codex::TrashFile>(action)) {
    std::vector<fs::path> paths(valid.begin(), valid.end());
    const auto failures = platform::move_to_trash(paths);
    if (failures.empty()) {
      log.info("Successfully moved all files to trash");
      detail(sink, 100, "All files moved to trash");
      return {};
    }
    for (const auto& failure : failures)
      log.error("Failed to move files to trash: {}", failure.error.message);
    const std::string& first = failures.front().error.message;
    detail(sink, 100, fmt::format("Error moving files to trash: {}", first));
    return fail_text(first);
  }
  if (std::holds_alternative<codex::DeleteFile>(action)) {
    for (std::size_t i = 0; i < n; ++i) {
      detail(sink, progress(i), fmt::format("Permanently deleting: {}/{}", i + 1, n));
      if (::unlink(valid[i].c_str()) != 0) {
        log.error("Failed to remove file {}: {}", valid[i], std::strerror(errno));
        detail(sink, progress(i), fmt::format("Warning: Failed to delete: {}", valid[i]));
      } else {
        log.debug("Successfully deleted file: {}", valid[i]);
      }
    }
    detail(sink, 100, "File removal complete");
    return {};
  }
  const auto& folder = std::get<codex::ArchiveFile>(action).folder;
  log.info("Archiving files to: {}", folder.string());
  detail(sink, 10, fmt::format("Archiving {} files to: {}", n, folder.string()));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& path = valid[i];
    const std::string name = name_of(path);
    detail(sink, progress(i), fmt::format("Archiving file {}/{}", i + 1, n));
    auto archived = archive_move(folder, path);
    if (!archived) {
      log.error("Failed to archive file {}: {}", path, archived.error().message);
      detail(sink, progress(i), fmt::format("Error archiving: {}", name));
      continue;
    }
    log.debug("Successfully archived: {} -> {}", path, archived->string());
    detail(sink, progress(i), fmt::format("Archived: {}", name));
  }
  detail(sink, 100, "File removal complete");
  return {};
}

void forget_removed_files(const velmara_db::PoolHandle& store, const std::vector<std::string>& forget) {
  if (!store) return;
  std::vector<std::string> gone;
  for (const auto& path : forget) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0 && errno == ENOENT)
      gone.push_back(database::normalize_path_text(path));
  }
  auto& log = logging::logger("velmara_lib::commands");
  auto forgotten = velmara_db::forget_saved_data(store, gone);
  if (forgotten) {
    log.info("Forgot saved audio data for {} removed files", *forgotten);
  } else {
    log.warn("Could not forget saved audio data for removed files: {}", forgotten.error().message);
  }
}

}  // namespace velmara::process

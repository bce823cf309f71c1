// The swap of staged files over their originals, and the archive names.
#include "process/swap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "logging/log.h"
#include "platform/file_writer.h"
#include "platform/trash.h"
#include "platform/volume_paths.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;

// lstat answered "no such file": the only state counted as gone.
bool is_gone(const fs::path& path) {
  struct stat facts {};
  return ::lstat(path.c_str(), &facts) != 0 && errno == ENOENT;
}

std::string error_text(const platform::WriteError& error) {
  return error.error.message;
}

void remove_quietly(const fs::path& path) {
  ::unlink(path.c_str());
}

Result<void> make_parent(const fs::path& path) {
  std::error_code error;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  if (error) return fail_text(error.message());
  return {};
}

// Places the staged file at the original's path: replacing it (Delete, Keep, Archive after the
// link) or only where nothing stands (Trash, once the original is gone).
platform::WriteResult<void> place(const fs::path& staged, const fs::path& original,
                                  platform::Replace replace) {
  auto placed = platform::move_file(staged, original, {.replace = replace});
  if (!placed && placed.error().step == platform::WriteStep::sync_folder) return {};
  return placed;
}

template <class Place>
Result<fs::path> archive_with(const fs::path& folder, const std::string& original, Place&& place_one) {
  const fs::path wanted = platform::join_without_drive(folder, original);
  if (auto made = make_parent(wanted); !made) return tl::unexpected(made.error());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path target = free_archive_name(wanted);
    auto placed = place_one(target);
    if (placed || placed.error().step == platform::WriteStep::sync_folder) return target;
    if (placed.error().os_error != EEXIST) return fail_text(error_text(placed.error()));
  }
  return fail_text(std::strerror(EEXIST));
}

}  // namespace

fs::path free_archive_name(const fs::path& wanted) {
  if (is_gone(wanted)) return wanted;
  const std::string stem = wanted.stem().string();
  const std::string extension = wanted.extension().string();
  for (unsigned n = 2;; ++n) {
    fs::path candidate = wanted.parent_path() / fmt::format("{} ({}){}", stem, n, extension);
    if (is_gone(candidate)) return candidate;
  }
}

Result<fs::path> archive_copy(const fs::path& folder, const std::string& original) {
  return archive_with(folder, original, [&](const fs::path& target) -> platform::WriteResult<void> {
    auto linked = platform::link_file(original, target);
    if (linked || linked.error().step == platform::WriteStep::sync_folder) return linked;
    const int error = linked.error().os_error;
    if (error != EXDEV && error != EPERM && error != EMLINK && error != ENOTSUP) return linked;
    return platform::copy_file(original, target, {.replace = platform::Replace::never, .keep_times = true});
  });
}

Result<fs::path> archive_move(const fs::path& folder, const std::string& original) {
  return archive_with(folder, original, [&](const fs::path& target) {
    return platform::move_file(original, target, {.replace = platform::Replace::never});
  });
}

void swap_staged_files(std::vector<Result<codex::RewriteOutcome>> results, const codex::FileAction& action,
                       std::vector<RecordOutcome>& outcomes) {
  auto& log = logging::logger("velmara_lib");
  std::map<std::string, std::uint64_t> record_of;
  std::map<std::uint64_t, std::size_t> pending;
  std::vector<codex::StagedFile> working;
  for (auto& result : results) {
    if (!result) {
      outcomes.emplace_back(std::move(result.error().message));
      continue;
    }
    if (result->staged.empty()) {
      outcomes.emplace_back(result->id);
      continue;
    }
    pending[result->id] = result->staged.size();
    for (auto& file : result->staged) {
      record_of[file.path] = result->id;
      working.push_back(std::move(file));
    }
  }

  std::vector<std::string> original_failures;
  std::vector<std::string> placing_failures;
  std::size_t trash_failures = 0;
  std::string first_trash_error;
  auto placed_one = [&](const std::string& original) {
    auto id = record_of.find(original);
    if (id == record_of.end()) return;
    if (--pending[id->second] == 0) outcomes.emplace_back(id->second);
  };
  auto placing_failed = [&](const codex::StagedFile& file, const std::string& reason) {
    placing_failures.push_back(fmt::format(
        "{}: the original was moved away but the new version couldn't be put in its place ({}); it's at {}",
        file.path, reason, file.staged.string()));
  };

  for (const auto& file : working) {
    const fs::path original(file.path);
    platform::Replace replace = platform::Replace::allowed;
    if (std::holds_alternative<codex::TrashFile>(action)) {
      struct stat facts {};
      if (::stat(original.c_str(), &facts) == 0) ::chmod(file.staged.c_str(), facts.st_mode & 07777);
      std::optional<std::string> reason;
      if (auto trashed = platform::move_to_trash(original); !trashed) {
        ++trash_failures;
        if (first_trash_error.empty()) first_trash_error = trashed.error().message;
        reason = trashed.error().message;
      }
      if (!is_gone(original)) {
        remove_quietly(file.staged);
        original_failures.push_back(
            fmt::format("{}: couldn't move the original to the Trash, so the file was left as it was ({})",
                        file.path, reason.value_or("it's still there")));
        continue;
      }
      replace = platform::Replace::never;
    } else if (const auto* archive = std::get_if<codex::ArchiveFile>(&action)) {
      if (auto archived = archive_copy(archive->folder, file.path); !archived) {
        remove_quietly(file.staged);
        original_failures.push_back(
            fmt::format("{}: couldn't archive the original, so the file was left as it was ({})", file.path,
                        archived.error().message));
        continue;
      }
    }
    if (auto placed = place(file.staged, original, replace); !placed) {
      placing_failed(file, error_text(placed.error()));
      continue;
    }
    placed_one(file.path);
  }
  if (trash_failures > 0)
    log.warn("Moving {} originals to the Trash failed: {}", trash_failures, first_trash_error);
  for (auto& text : original_failures) outcomes.emplace_back(std::move(text));
  for (auto& text : placing_failures) outcomes.emplace_back(std::move(text));
}

}  // namespace velmara::process

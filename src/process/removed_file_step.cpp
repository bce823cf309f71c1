// Checking each removed file before the action touches it, and acting on those that pass.
#include "process/removed_file_step.h"

#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "app/path_text.h"
#include "app/status.h"
#include "logging/log.h"
#include "platform/disk_spellings.h"
#include "platform/trash.h"
#include "process/audio_files.h"
#include "process/path_facts.h"
#include "process/swap.h"
#include "sources/file_identity.h"
#include "store/forget.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;

std::string name_of(std::string_view path) {
  return std::string(app::posix_file_name(path));
}

void detail(core::EventSink& sink, unsigned progress, std::string_view message) {
  app::report_search_progress(sink, "Removing Files", progress, message);
}

std::string not_audio_text(std::string_view path) {
  return fmt::format("{} is not an audio file; it was left as it is", path);
}

// The protected files as the file system holds them now.
struct Guarded {
  std::set<Inode> files;  // the databases and their journal and WAL files
  fs::path app_data;      // canonical; empty when unknown
  // Holds the databases by device and inode, not by path, so a link or another spelling that leads
  // to one of them is still recognised. A suffix with no file on disk adds nothing to the set.
  explicit Guarded(const ProtectedFiles& protect) {
    platform::DiskSpellings spellings;
    for (const auto& database : protect.databases) {
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        if (auto held = reached_inode(database.string() + suffix, spellings).inode) files.insert(*held);
      }
    }
    std::error_code error;
    // weakly_canonical resolves links in the part of the folder that exists and accepts a tail
    // that does not, so the folder need not have been created yet.
    if (!protect.app_data.empty()) app_data = fs::weakly_canonical(protect.app_data, error);
  }
};

// Why the file step leaves a file as it is, with the system's reason when it could not be checked.
struct Refusal {
  KeptReason reason = KeptReason::not_audio;
  // Set only when a look failed; text() then gives this reason in place of the general wording.
  std::optional<std::string> unchecked{};
  // The text about `who`, the file's path or name.
  std::string text(std::string_view who) const {
    if (unchecked) return fmt::format("{} could not be checked ({}); it was left as it is", who, *unchecked);
    return not_audio_text(who);
  }
};

Refusal unchecked(std::string why) {
  return Refusal{KeptReason::unchecked, std::move(why)};
}

// The file step may act on `path`: an audio file that no protected name reaches.
std::optional<Refusal> refusal_of(const std::string& path, const PathFacts& facts, const Guarded& guard) {
  // The tests that need only the facts already gathered come first, and those that ask the file
  // system again come after them. The mode is that of the file reached, so a symbolic link to a
  // regular file passes here.
  if (!S_ISREG(facts.mode)) return Refusal{KeptReason::not_regular};
  if (facts.reached && guard.files.count(*facts.reached) > 0) return Refusal{KeptReason::own_file};
  if (!guard.app_data.empty()) {
    std::error_code error;
    // Links must be resolved before the comparison below, or a link outside the application folder
    // that leads into it would not be seen as inside.
    const fs::path real = fs::canonical(path, error);
    if (error) return unchecked(error.message());
    // Compares whole path components, not characters: with /data/app as the folder,
    // /data/app/x.wav uses up every component of it and is refused, while /data/app2/x.wav differs
    // at the second name and goes on.
    auto inside = std::mismatch(guard.app_data.begin(), guard.app_data.end(), real.begin(), real.end());
    if (inside.first == guard.app_data.end()) return Refusal{KeptReason::own_file};
  }
  auto audio = is_audio_file(path);
  if (!audio) return unchecked(audio.error().message);
  if (!*audio) return Refusal{KeptReason::not_audio};
  return std::nullopt;
}

// The paths the action may act on, in order, by their facts; the others go to `kept`. A missing
// one is only logged; any other is logged with its path and sent as a detail line with its name.
std::vector<std::string> files_to_act_on(const RemovedFiles& files, const FileAction& action,
                                         const ProtectedFiles& protect, core::EventSink& sink,
                                         std::vector<KeptFile>& kept) {
  auto& log = logging::logger("velmara_lib");
  const bool acting = !std::holds_alternative<rewrite::KeepFile>(action);
  const Guarded guard(protect);
  std::vector<std::optional<Refusal>> refusals(files.expanded.size());
  // Chars and not bools, because std::vector<bool> packs its elements into shared words, and the
  // parallel loop below writes neighbouring elements at the same time.
  std::vector<char> missing(files.expanded.size(), 0);
  tbb::parallel_for(std::size_t{0}, files.expanded.size(), [&](std::size_t i) {
    const std::string& path = files.expanded[i];
    const PathFacts& facts = files.facts[i];
    if (reaches_nothing(facts.error)) {
      // A link that stands but leads nowhere stays; a path with nothing there is only missing.
      if (facts.entry) {
        refusals[i] = Refusal{KeptReason::no_file};
      } else {
        missing[i] = 1;
      }
    } else if (facts.error != 0) {
      refusals[i] = unchecked(std::strerror(facts.error));
    } else if (acting) {
      refusals[i] = refusal_of(path, facts, guard);
    } else if (!S_ISREG(facts.mode)) {
      // Keep touches no file, so the protected files and the audio format are not looked at; only
      // the kind of file counts.
      refusals[i] = Refusal{KeptReason::not_regular};
    }
  });
  std::vector<std::string> valid;
  // A second pass on one thread, so that the log, the detail lines and `kept` follow the order of
  // the expanded files however the parallel checks finished.
  for (std::size_t i = 0; i < files.expanded.size(); ++i) {
    const std::string& path = files.expanded[i];
    if (missing[i]) {
      log.warn("File does not exist: {}", path);
    } else if (refusals[i]) {
      log.warn("{}", refusals[i]->text(path));
      detail(sink, 0, refusals[i]->text(name_of(path)));
      kept.push_back({path, std::string(kept_reason_text(refusals[i]->reason))});
    } else {
      valid.push_back(path);
    }
  }
  return valid;
}

}  // namespace

Result<FileStepOutcome> manage_removed_files(const RemovedFiles& files, const FileAction& action,
                                             const ProtectedFiles& protect, core::EventSink& sink) {
  auto& log = logging::logger("velmara_lib");
  log.info("Removing Files");
  detail(sink, 0, "Preparing to remove files... Checking Validity");
  if (files.added_partners > 0)
    log.info("Removing Files: {} split partner files go with their records", files.added_partners);
  FileStepOutcome outcome;
  const std::vector<std::string> valid = files_to_act_on(files, action, protect, sink, outcome.kept);
  // With Keep every file stays by the user's choice: none is reported.
  if (std::holds_alternative<rewrite::KeepFile>(action)) outcome.kept.clear();
  log.info("Valid files to process: {}/{}", valid.size(), files.expanded.size());
  detail(sink, 10, fmt::format("Processing {} valid files", valid.size()));
  if (valid.empty()) {
    detail(sink, 100, "No files to process");
    return outcome;
  }
  const std::size_t n = valid.size();
  // Maps the index onto the range from 10 to below 100: four files give 10, 32, 55 and 77, and 100
  // is sent only at the end. The division needs n above zero, which the return for an empty list
  // ensures.
  auto progress = [n](std::size_t i) { return static_cast<unsigned>(i * 90 / n + 10); };

  // Keep goes through the checks for their log lines and the count of valid files, and leaves here
  // before anything is moved or deleted.
  if (std::holds_alternative<rewrite::KeepFile>(action)) {
    detail(sink, 100, "File removal complete");
    return outcome;
  }
  if (std::holds_alternative<rewrite::TrashFile>(action)) {
    std::vector<fs::path> paths(valid.begin(), valid.end());
    // The whole list goes in one call. Any failure makes the step return the first error in place
    // of an outcome, unlike deleting and archiving, which note a failed file in `kept` and go on
    // with the next.
    const auto failures = platform::move_to_trash(paths);
    if (failures.empty()) {
      log.info("Successfully moved all files to trash");
      detail(sink, 100, "All files moved to trash");
      outcome.acted = n;
      return outcome;
    }
    for (const auto& failure : failures)
      log.error("Failed to move files to trash: {}", failure.error.message);
    const Error& first = failures.front().error;
    detail(sink, 100, fmt::format("Error moving files to trash: {}", first.message));
    return tl::unexpected(first);
  }
  if (std::holds_alternative<rewrite::DeleteFile>(action)) {
    for (std::size_t i = 0; i < n; ++i) {
      detail(sink, progress(i), fmt::format("Permanently deleting: {}/{}", i + 1, n));
      // unlink removes the name it is given: for a symbolic link that is the link and not the file
      // it leads to, and data with another hard link stays on disk.
      if (::unlink(valid[i].c_str()) != 0) {
        log.error("Failed to remove file {}: {}", valid[i], std::strerror(errno));
        detail(sink, progress(i), fmt::format("Warning: Failed to delete: {}", valid[i]));
        outcome.kept.push_back({valid[i], std::string(kept_reason_text(KeptReason::not_deleted))});
      } else {
        log.debug("Successfully deleted file: {}", valid[i]);
        ++outcome.acted;
      }
    }
    detail(sink, 100, "File removal complete");
    return outcome;
  }
  // The other actions have returned by now. A new kind of action needs its own branch above this
  // line, since std::get throws when the variant holds something else.
  const auto& folder = std::get<rewrite::ArchiveFile>(action).folder;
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
      outcome.kept.push_back({path, std::string(kept_reason_text(KeptReason::not_archived))});
      // Goes on with the next file, so `acted` counts only the moves that succeeded.
      continue;
    }
    log.debug("Successfully archived: {} -> {}", path, archived->string());
    detail(sink, progress(i), fmt::format("Archived: {}", name));
    ++outcome.acted;
  }
  detail(sink, 100, "File removal complete");
  return outcome;
}

void forget_removed_files(const store::PoolHandle& store, const std::vector<std::string>& forget) {
  if (!store) return;
  std::vector<std::string> gone;
  for (const auto& path : forget) {
    struct stat facts {};
    // Asks the disk again and does not rely on what the action reported. Only ENOENT counts as
    // gone: after another failure, such as a folder that may not be searched, the file may still
    // exist and its saved data is kept. stat follows links, so a link whose target is missing
    // counts as gone too.
    if (::stat(path.c_str(), &facts) != 0 && errno == ENOENT)
      gone.push_back(sources::normalize_path_text(path));
  }
  auto& log = logging::logger("velmara_lib::commands");
  auto forgotten = store::forget_saved_data(store, gone);
  if (forgotten) {
    log.info("Forgot saved audio data for {} removed files", *forgotten);
  } else {
    // Only logged: the files are already gone by now, and the caller is given no result to act on.
    log.warn("Could not forget saved audio data for removed files: {}", forgotten.error().message);
  }
}

}  // namespace velmara::process

// The order of the steps, their conditions, status lines and failure texts.
#include "process/run.h"

#include "app/status.h"
#include "logging/log.h"
#include "platform/folders.h"
#include "process/conversions.h"
#include "process/record_removal.h"
#include "process/removed_file_step.h"
#include "process/removed_files.h"
#include "process/swap.h"
#include "sources/columns.h"
#include "sources/safety_copy.h"

namespace velmara::process {
namespace {

// The system (or the database, for a copy's reads and writes) refused access: the failures of the
// safety copy, the journal naming the run's folders and the trash that end the run with the prefix.
bool access_refused(const Error& error) {
  // Tests the cause alone, so it holds whatever the error's kind or message is.
  return error.cause == ErrorCause::permission_denied;
}

// A step's failure, keeping the cause of the error it is about: with the prefix and no status line
// when it is about access rights, else the step's status line at 100 with the text.
tl::unexpected<Error> step_failed(RunContext& context, std::string_view stage, std::string text,
                                  bool permission, const Error& reason) {
  if (permission)
    text.insert(0, "PERMISSION_ERROR: ");
  else
    app::emit_status(context.sink, stage, 100, text);
  // The kind becomes internal whatever the reason's kind was; the cause is carried over so that
  // callers can still tell why the step failed.
  return tl::unexpected(Error{std::move(text), ErrorKind::internal, reason.cause});
}

// Turns a step's result into the run's: success passes through, while a failure has its message
// put into `what`, which must hold one {} placeholder. The pattern arrives as an argument, hence
// fmt::runtime.
Result<void> database_step(RunContext& context, std::string_view stage, std::string_view what,
                           Result<void> done) {
  if (done) return {};
  return step_failed(context, stage, fmt::format(fmt::runtime(what), done.error().message),
                     sources::is_permission_error(done.error()), done.error());
}

// The case numbers are the positions of the alternatives in FileAction, so reordering that variant
// would change the messages without a compile error.
std::string_view file_step_message(const FileAction& action) {
  switch (action.index()) {
    case 0:
      return "Cleaning up....";
    case 1:
      return "Moving files to Trash";
    case 2:
      return "Deleting Files";
    default:
      return "Archiving Files...";
  }
}

// The folders the run writes in: those whose files its conversions rewrite, and the safety copy's.
std::set<std::filesystem::path> run_folders(const RemoveRecordsArgs& args, const StepEntries& conversions,
                                            const sources::Database& open) {
  std::set<std::filesystem::path> folders;
  auto add = [&](const std::string& path) {
    // A bare file name has an empty parent path and adds no folder; files that share a folder give
    // one entry.
    auto folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) folders.insert(std::move(folder));
  };
  for (const auto& entry : conversions.dual_mono) add(entry.path);
  for (const auto& entry : conversions.trims) add(entry.path);
  for (const auto& entry : conversions.downsamples) add(entry.path);
  // Same condition as the cloning step in run_remove_records. The two must stay alike, or the
  // journal would not name the folder that the copy is written in.
  if (args.clone && !args.files_only) {
    if (auto part = sources::url_path_part(open.url); part && !part->empty())
      add(sources::safety_copy_path(*part, args.clone_tag));
  }
  return folders;
}

// Gathers the paths that the file step is told to protect. It has to run after the safety copy,
// since open.pool is then the copy's; a null pool or store adds no path.
ProtectedFiles protected_files(const sources::Database& open, const RunContext& context) {
  ProtectedFiles protect{{}, platform::app_data_dir()};
  if (open.pool) protect.databases.push_back(open.pool->path());
  if (context.store) protect.databases.push_back(context.store->path());
  return protect;
}

}  // namespace

Result<RemoveRecordsResult> run_remove_records(sources::Database& open, const RemoveRecordsArgs& args,
                                               RunContext& context) {
  core::EventSink& sink = context.sink;
  RemoveRecordsResult result;
  if (auto checked = check_journal_folder(context.journals); !checked) return tl::unexpected(checked.error());
  // Worked out once, so the folders named in the journal and the entries given to the conversion
  // steps come from the same list.
  const StepEntries conversions = entries_on_disk(args);
  const std::set<std::filesystem::path> folders = run_folders(args, conversions, open);
  // Settling may replace or restore files that this run is about to rewrite, so it comes before
  // the run's own journal and before any conversion.
  settle_swaps(context.journals, folders);
  SwapJournal journal(context.journals);
  // A failure here is logged and the run goes on, unless a safety copy is wanted: then it ends the
  // run below, before the copy is begun.
  auto named = journal.name_folders(folders);
  if (!named) logging::logger("velmara_lib").warn("{}", named.error().message);
  app::report_search_progress(sink, "Starting", 0, "Nothing to report here...");

  if (args.clone && !args.files_only) {
    app::emit_status(sink, "Database Cloning", 20, "Creating Safety Copy of Current Database...");
    // Unnamed, a hidden copy that a kill leaves would stay until the next copy in its folder.
    if (!named)
      return step_failed(context, "Database Cloning",
                         fmt::format("Failed to create database clone: {}", named.error().message),
                         access_refused(named.error()), named.error());
    // On success `open` is the copy, so the steps below and the url returned at the end refer to
    // it and no longer to the database the caller had open.
    if (auto copied = sources::make_safety_copy(open, args.clone_tag); !copied) {
      const Error& reason = copied.error();
      return step_failed(context, "Database Cloning",
                         fmt::format("Failed to create database clone: {}", reason.message),
                         access_refused(reason), reason);
    }
  }
  if (args.strip_dual_mono) {
    app::emit_status(sink, "Dual Mono Processing", 0, "Stripping Dual Mono Records...");
    auto done = database_step(context, "Dual Mono Processing", "Failed to strip dual mono records: {}",
                              convert_dual_mono(args, conversions.dual_mono, open, context, journal, result));
    if (!done) return tl::unexpected(done.error());
    app::emit_status(sink, "Dual Mono Processing", 100, "Dual Mono Records Stripped");
  }
  // Tests the jobs as sent, while the step gets the entries found on disk. With jobs sent but no
  // entries the status lines still appear. Downsampling works the same way.
  if (!args.trims.empty()) {
    app::emit_status(sink, "Trimming Silence", 0, "Trimming silence at heads and tails...");
    auto done = database_step(context, "Trimming Silence", "Failed to trim files: {}",
                              trim_files(args, conversions.trims, open, context, journal, result));
    if (!done) return tl::unexpected(done.error());
    app::emit_status(sink, "Trimming Silence", 100, "Silence trimmed");
  }
  if (!args.downsamples.empty()) {
    app::emit_status(sink, "Downsampling", 0, "Converting files to lower sample rates...");
    auto done =
        database_step(context, "Downsampling", "Failed to downsample files: {}",
                      downsample_files(args, conversions.downsamples, open, context, journal, result));
    if (!done) return tl::unexpected(done.error());
    app::emit_status(sink, "Downsampling", 100, "Files downsampled");
  }

  // Built before the removal because remove_records_from_database takes the list and
  // leave_out_kept_files then shortens it by what the removal kept.
  RemovedFiles files = expand_removed_files(args.files, args.erase);
  if (!args.files_only) {
    app::emit_status(sink, "Record Removal", 30, "Removing Records from Database...");
    auto kept = remove_records_from_database(open.pool, args.records, files, sink);
    if (!kept) {
      // The error is wrapped again as a Result<void> to get the common prefix and status line; it
      // holds an error in each case, so failed.error() can be read unchecked.
      auto failed = database_step(context, "Record Removal", "Failed to remove records: {}",
                                  tl::unexpected(kept.error()));
      return tl::unexpected(failed.error());
    }
    // Must come before the file step, or files that the database step decided to keep would be
    // trashed, deleted or archived.
    leave_out_kept_files(files, kept->kept);
    result.removed = kept->deleted;
  }

  app::emit_status(sink, "Audio File Management", 70, file_step_message(args.erase));
  auto managed = manage_removed_files(files, args.erase, protected_files(open, context), sink);
  if (!managed) {
    // Unlike the steps above, neither of these failures emits a status line here. The rows are
    // already gone from the database by now.
    if (access_refused(managed.error()))
      return fail_over(managed.error(), "PERMISSION_ERROR: Failed to delete files: {}");
    return fail_over(managed.error(), "File operation failed: {}");
  }
  // Comes after the file step has succeeded, so a failure there leaves the saved audio data alone.
  forget_removed_files(context.store, files.forget);
  result.files_acted = managed->acted;
  // With Keep every file stays by the user's choice: none is reported.
  if (!std::holds_alternative<rewrite::KeepFile>(args.erase)) {
    // Joins two lists: files left out before the file step, then those the file step itself kept.
    result.kept = std::move(files.kept);
    result.kept.insert(result.kept.end(), managed->kept.begin(), managed->kept.end());
  }

  logging::logger("velmara_lib::commands").info("Remove Ended");
  app::emit_status(sink, "Final Checks", 100, "Success!");
  app::report_search_progress(sink, "Final Checks", 100, " Removal is complete");
  result.db = open.url;
  return result;
}

}  // namespace velmara::process

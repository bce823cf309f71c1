// The swap of staged files over their originals with its journal, the settling of swaps that a
// run left unfinished, the clean-up of leftover staging files, and the archive names.
#include "process/swap.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "audio/codecs/codec.h"
#include "logging/log.h"
#include "platform/drives.h"
#include "platform/file_writer.h"
#include "platform/trash.h"
#include "platform/volume_paths.h"
#include "sources/safety_copy.h"
#include "sqlite/connection.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;

auto& swap_log() {
  return logging::logger("velmara_lib");
}

// lstat answered "no such file": the only state counted as gone.
bool is_gone(const fs::path& path) {
  struct stat facts {};
  // lstat looks at a link itself, so a dangling link still counts as present; errors such as a
  // refused access do not count as gone.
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
  // A path without a parent needs no folder, and an existing folder is no error.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  if (error) return fail_text(error.message());
  return {};
}

// Places the staged file at the original's path: replacing it (Delete, Keep, Archive after the
// link) or only where nothing stands (Trash, once the original is gone).
platform::WriteResult<void> place(const fs::path& staged, const fs::path& original,
                                  platform::Replace replace) {
  auto placed = platform::move_file(staged, original, {.replace = replace});
  // At the folder sync the file already stands under its new name. Reporting a failure would make
  // callers treat a completed move as undone.
  if (!placed && placed.error().step == platform::WriteStep::sync_folder) return {};
  return placed;
}

// Finds a free name and lets `place_one` put the file there, returning the name used. `place_one`
// must refuse to overwrite: when another file takes the name after the search, it answers EEXIST
// and the next round searches again. Any other error ends the loop at once, and 1000 lost rounds
// end it with the EEXIST text.
template <class Place>
Result<fs::path> archive_with(const fs::path& wanted, Place&& place_one) {
  if (auto made = make_parent(wanted); !made) return tl::unexpected(made.error());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path target = free_archive_name(wanted);
    auto placed = place_one(target);
    if (placed || placed.error().step == platform::WriteStep::sync_folder) return target;
    if (placed.error().os_error != EEXIST) return fail_text(error_text(placed.error()));
  }
  return fail_text(std::strerror(EEXIST));
}

FileIdentity identity_of(const struct stat& facts) {
  return {static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino),
          static_cast<std::uint64_t>(facts.st_size), static_cast<std::uint32_t>(facts.st_mode)};
}

// Inode 0 marks an identity that was not read and matches nothing. Size is not compared, so a file
// edited in place is still the same file.
bool same_identity(const struct stat& facts, const FileIdentity& file) {
  return file.inode != 0 && static_cast<std::uint64_t>(facts.st_dev) == file.device &&
         static_cast<std::uint64_t>(facts.st_ino) == file.inode;
}

// Whatever is not trash, delete or archive is treated as keep.
OriginalsAction action_kind(const rewrite::FileAction& action) {
  if (std::holds_alternative<rewrite::TrashFile>(action)) return OriginalsAction::trash;
  if (std::holds_alternative<rewrite::DeleteFile>(action)) return OriginalsAction::erase;
  if (std::holds_alternative<rewrite::ArchiveFile>(action)) return OriginalsAction::archive;
  return OriginalsAction::keep;
}

// How one file's swap ended. `reason` is the Trash's own error when the Trash call failed.
struct FileSwap {
  // The default is `placed`, so an empty FileSwap means success.
  enum End { placed, original_kept, not_placed } end = placed;
  std::string text;
  std::optional<std::string> trash_error;
};

using Record = std::function<void(EntryStep, const fs::path& archived)>;

std::string not_placed_text(const SwapIntent& file, const std::string& reason) {
  return fmt::format(
      "{}: the original was moved away but the new version couldn't be put in its place ({}); it's at {}",
      file.original, reason, file.staged.string());
}

// The last move of a swap. The step is journalled after the move has succeeded; on failure the
// staged file stays where it is, and the text names it so the user can find it.
FileSwap place_new_version(const SwapIntent& file, platform::Replace replace, const Record& record) {
  if (auto placed = place(file.staged, file.original, replace); !placed)
    return {FileSwap::not_placed, not_placed_text(file, error_text(placed.error())), {}};
  record(EntryStep::placed, {});
  return {};
}

// The Trash: the original goes first; the new version follows only where nothing stands.
FileSwap trash_and_place(const SwapIntent& file, const Record& record) {
  const fs::path original(file.original);
  struct stat facts {};
  // The mode bits are copied while the original can still be read; 07777 drops the file type and
  // keeps permissions with the set-id and sticky bits.
  if (::stat(original.c_str(), &facts) == 0) ::chmod(file.staged.c_str(), facts.st_mode & 07777);
  std::optional<std::string> reason;
  if (auto trashed = platform::move_to_trash(original); !trashed) reason = trashed.error().message;
  // What stands on disk decides, not the Trash's answer: an error with the original gone still
  // goes on to the placing, and a success with the original still there counts as kept.
  if (!is_gone(original)) {
    remove_quietly(file.staged);
    // Recorded after the staged file is removed. A kill in between leaves the original with no
    // whole staged file, which settle_entry closes without touching the original.
    record(EntryStep::finished, {});
    return {FileSwap::original_kept,
            fmt::format("{}: couldn't move the original to the Trash, so the file was left as it was ({})",
                        file.original, reason.value_or("it's still there")),
            reason};
  }
  // From here until the new version is placed nothing stands at the original's path; this step
  // tells a later settling so.
  record(EntryStep::moved, {});
  // Replace::never protects a file that someone else puts at the path in the meantime; the swap
  // then ends as not_placed.
  FileSwap placed = place_new_version(file, platform::Replace::never, record);
  // Kept even when the swap succeeded, so swap_staged_files can count and log the Trash's errors.
  placed.trash_error = reason;
  return placed;
}

// A second name for the original at `wanted` (or the first free name beside it).
Result<fs::path> archive_link(const fs::path& wanted, const std::string& original) {
  return archive_with(wanted, [&](const fs::path& target) -> platform::WriteResult<void> {
    auto linked = platform::link_file(original, target);
    // A failed folder sync means the link exists already, so no copy is made; archive_with takes
    // it as success.
    if (linked || linked.error().step == platform::WriteStep::sync_folder) return linked;
    const int error = linked.error().os_error;
    // These errors say that no hard link can be made here: another file system, links not
    // permitted or supported, or too many links. A copy is made instead. Others, EEXIST among
    // them, go back to archive_with.
    if (error != EXDEV && error != EPERM && error != EMLINK && error != ENOTSUP) return linked;
    return platform::copy_file(original, target, {.replace = platform::Replace::never, .keep_times = true});
  });
}

// Archives by a second name or a copy, so the original stays at its path until the new version
// replaces it. That is why this swap may place with Replace::allowed, whereas the Trash's must use
// never.
FileSwap archive_and_place(const SwapIntent& file, const fs::path& wanted, const Record& record) {
  auto archived = archive_link(wanted, file.original);
  if (!archived) {
    remove_quietly(file.staged);
    record(EntryStep::finished, {});
    return {FileSwap::original_kept,
            fmt::format("{}: couldn't archive the original, so the file was left as it was ({})",
                        file.original, archived.error().message),
            {}};
  }
  // Records the name really used, which differs from `wanted` when that one was taken; bring_back
  // and drop_archive_link look for the original there.
  record(EntryStep::moved, *archived);
  return place_new_version(file, platform::Replace::allowed, record);
}

// --- settling -------------------------------------------------------------------------------

struct AudioFacts {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint64_t frames = 0;
};

// The file decoded to its end: what a complete file's record says of it.
Result<AudioFacts> audio_facts(const fs::path& path) {
  auto file = codecs::open_audio_file(path);
  if (!file) return tl::unexpected(file.error());
  auto source = codecs::stream_audio(*file);
  if (!source) return tl::unexpected(source.error());
  AudioFacts facts{(*source)->channels(), (*source)->sample_rate(), 0};
  // Guards the divisions by channels below and by rate in RecordFixer::update.
  if (facts.channels == 0 || facts.rate == 0) return fail("{}: no audio", path.string());
  std::vector<float> piece;
  while (true) {
    auto more = (*source)->read(piece);
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    // `piece` holds samples of all channels: 4096 values at 2 channels are 2048 frames.
    facts.frames += piece.size() / facts.channels;
  }
  return facts;
}

// The staged file is still whole: a regular file of the size the job wrote that decodes to its
// end. (Its inode is not asked for: some network file systems give a file a new one.)
bool staged_is_whole(const SwapIntent& intent) {
  struct stat facts {};
  // The cheap checks come first, since decoding reads the whole file. The size alone would not
  // show contents that were damaged at full length.
  if (::lstat(intent.staged.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
      static_cast<std::uint64_t>(facts.st_size) != intent.staged_file.size)
    return false;
  return audio_facts(intent.staged).has_value();
}

// The records of settled entries, one connection per database.
class RecordFixer {
 public:
  // Sets the fields the entry's step writes to what the standing file holds.
  Result<void> fix(const SwapIntent& intent, const fs::path& standing) {
    // Without a database or records there is nothing to bring in line, which counts as done.
    if (intent.database.empty() || intent.records.empty()) return {};
    struct stat facts {};
    // A database that no longer exists would keep the entry unfinished for good, so it counts as
    // done too; other lstat errors go on to the open, which reports them.
    if (::lstat(intent.database.c_str(), &facts) != 0 && errno == ENOENT) return {};
    auto decoded = audio_facts(standing);
    if (!decoded) {
      swap_log().warn("Could not read {} to bring its records in line: {}", standing.string(),
                      decoded.error().message);
      // An unreadable file is logged and counts as done, while the database errors below are
      // returned and make settle_entry leave the entry for a later start.
      return {};
    }
    auto db = connection(intent.database);
    if (!db) return tl::unexpected(db.error());
    return update(**db, intent, *decoded);
  }

 private:
  struct Open {
    sqlite::Connection db;
    bool dirty = false;
  };

  Result<Open*> connection(const fs::path& file) {
    // Pointers into the map stay valid when more databases are added, since std::map does not move
    // its elements.
    if (auto found = open_.find(file); found != open_.end()) return &found->second;
    auto db = sqlite::Connection::open(file);
    if (!db) return tl::unexpected(db.error());
    db->set_busy_timeout(5000);
    // Not every database has a _Dirty column, and naming a missing one would make the UPDATE fail,
    // so its presence is asked once per database.
    auto dirty =
        db->query_int("SELECT COUNT(*) FROM pragma_table_info('justinmetadata') WHERE name = '_Dirty'");
    if (!dirty) return tl::unexpected(dirty.error());
    // The slot is made after both the open and the query succeeded; a database that failed is
    // tried afresh for the next entry.
    auto& slot = open_[file];
    slot.db = std::move(*db);
    slot.dirty = dirty->value_or(0) > 0;
    return &slot;
  }

  static Result<void> update(Open& open, const SwapIntent& intent, const AudioFacts& facts) {
    const std::string dirty = open.dirty ? ", _Dirty = 1" : "";
    std::string sql;
    // Each kind writes just the fields its conversion changes. IS NOT also holds for NULL, where
    // <> would skip the row, and the condition keeps rows that are already right from being marked
    // dirty. The record id is ?3 in all three, so one bind serves them.
    switch (intent.kind) {
      case SwapKind::mono:
        sql = "UPDATE justinmetadata SET Channels = ?1" + dirty + " WHERE recid = ?3 AND Channels IS NOT ?1";
        break;
      case SwapKind::trim:
        sql = "UPDATE justinmetadata SET Duration = ?1, TotalFrames = ?2" + dirty +
              " WHERE recid = ?3 AND (Duration IS NOT ?1 OR TotalFrames IS NOT ?2)";
        break;
      case SwapKind::downsample:
        sql = "UPDATE justinmetadata SET SampleRate = ?1, TotalFrames = ?2" + dirty +
              " WHERE recid = ?3 AND (SampleRate IS NOT ?1 OR TotalFrames IS NOT ?2)";
        break;
    }
    auto statement = open.db.prepare(sql);
    if (!statement) return tl::unexpected(statement.error());
    const auto frames = static_cast<std::int64_t>(facts.frames);
    for (auto record : intent.records) {
      // The statement is reused for each record and must be reset before it takes new values.
      statement->reset();
      Result<void> bound;
      if (intent.kind == SwapKind::mono) {
        bound = statement->bind(1, std::int64_t{facts.channels});
      } else if (intent.kind == SwapKind::trim) {
        // The cast makes this a division of doubles: 72000 frames at 48000 give 1.5 seconds, not
        // 1.
        bound = statement->bind(1, codecs::format_duration(static_cast<double>(facts.frames) / facts.rate))
                    .and_then([&] { return statement->bind(2, frames); });
      } else {
        bound =
            statement->bind(1, std::int64_t{facts.rate}).and_then([&] { return statement->bind(2, frames); });
      }
      bound = bound.and_then([&] { return statement->bind(3, static_cast<std::int64_t>(record)); });
      if (!bound) return bound;
      // Records updated before a failure stay updated; when the entry is settled again, the WHERE
      // condition passes over them.
      if (auto ran = statement->run(); !ran) return ran;
    }
    return {};
  }

  std::map<fs::path, Open> open_;
};

// What stands at a path, by what the intent knew.
enum class Standing { original, new_version, nothing, other, unknown };

Standing standing_at(const SwapIntent& intent) {
  const fs::path original(intent.original);
  struct stat facts {};
  if (::lstat(original.c_str(), &facts) == 0) {
    // A move within one file system keeps the inode, so the staged file's identity at the
    // original's path shows that the placing happened, even if its step was not recorded.
    if (same_identity(facts, intent.staged_file)) return Standing::new_version;
    if (same_identity(facts, intent.original_file)) return Standing::original;
    return Standing::other;
  }
  // Just ENOENT on a drive that is online can mean "nothing". Taking an unreachable file for a
  // missing one would start a second placing or a restore.
  if (errno != ENOENT || platform::drive_offline(intent.original)) return Standing::unknown;
  // "No such file" in a folder that is itself gone says nothing: the volume may be away.
  struct stat folder {};
  if (::stat(original.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
    return Standing::unknown;
  return Standing::nothing;
}

// Brings an original back from where the swap sent it; false when it is nowhere to be found.
Result<bool> bring_back(const JournalEntry& entry) {
  const SwapIntent& intent = entry.intent;
  const FileIdentity& file = intent.original_file;
  // Without the original's identity nothing found elsewhere could be recognised as it.
  if (file.inode == 0) return false;
  if (intent.action == OriginalsAction::trash)
    return platform::restore_from_trash(intent.original, file.device, file.inode);
  // Keep and erase replace the original directly and put it nowhere, so there is no place to look.
  if (intent.action != OriginalsAction::archive) return false;
  // A kill between the link and its journal line leaves `archived` empty; the intended target is
  // then the best place to look.
  const fs::path archived = entry.archived.empty() ? intent.target : entry.archived;
  struct stat facts {};
  if (archived.empty() || ::lstat(archived.c_str(), &facts) != 0) return false;
  // An archive made as a copy has another inode, so an equal size is accepted in place of the
  // identity.
  if (!same_identity(facts, file) && static_cast<std::uint64_t>(facts.st_size) != file.size) return false;
  auto moved = platform::move_file(archived, intent.original, {.replace = platform::Replace::never});
  if (!moved && moved.error().step != platform::WriteStep::sync_folder)
    return fail_text(error_text(moved.error()));
  return true;
}

// The archive already holds the original: the moved step was recorded, or its name links to it.
bool already_archived(const JournalEntry& entry) {
  // Relies on the order of EntryStep: placed and later steps must compare greater than moved.
  if (entry.step >= EntryStep::moved) return true;
  // Covers a link that was made but not yet recorded: target and original are then one file under
  // two names.
  return !entry.intent.target.empty() && platform::same_file(entry.intent.target, entry.intent.original);
}

// Removes a hard link that the swap gave an original it then left in place.
void drop_archive_link(const JournalEntry& entry) {
  const fs::path archived = entry.archived.empty() ? entry.intent.target : entry.archived;
  // Asks for the same file, so an archive made as a separate copy, or an unrelated file at that
  // name, stays.
  if (!archived.empty() && platform::same_file(archived, entry.intent.original)) remove_quietly(archived);
}

enum class Settled { finished, left };

// One unfinished entry to its end. The journal gets each step as it completes.
Settled settle_entry(const JournalEntry& entry, const Record& record, RecordFixer& records) {
  const SwapIntent& intent = entry.intent;
  const fs::path original(intent.original);
  // The records are brought in line before the finished step is written; the other way round, a
  // kill in between would leave them wrong with no entry to settle.
  const auto finish = [&]() {
    if (auto fixed = records.fix(intent, original); !fixed) {
      swap_log().warn("Could not bring the records of {} in line: {}", intent.original,
                      fixed.error().message);
      return Settled::left;
    }
    record(EntryStep::finished, {});
    return Settled::finished;
  };
  const Standing standing = standing_at(intent);
  if (standing == Standing::unknown) {
    swap_log().warn("Could not settle the swap of {}: its state can't be read now", intent.original);
    return Settled::left;
  }
  if (standing == Standing::new_version) {
    // The step may be in the journal already; writing it again does no harm, since the disk and
    // not the step decided this case.
    record(EntryStep::placed, {});
    return finish();
  }
  if (standing == Standing::other) {
    swap_log().warn("{} was replaced by another file since its swap began; its staged file {} is removed",
                    intent.original, intent.staged.string());
    remove_quietly(intent.staged);
    // The records are then set from the file that stands there now, not from the one the swap
    // meant to place.
    return finish();
  }
  const bool staged_whole = staged_is_whole(intent);
  if (standing == Standing::original) {
    // The new version can't be used and the original still stands, so the swap is given up: staged
    // file and archive link go, and the records are set back to what the original holds.
    if (!staged_whole) {
      remove_quietly(intent.staged);
      if (intent.action == OriginalsAction::archive) drop_archive_link(entry);
      return finish();
    }
    FileSwap swapped;
    switch (intent.action) {
      case OriginalsAction::trash:
        swapped = trash_and_place(intent, record);
        break;
      case OriginalsAction::archive:
        // Archiving again would find the target taken and leave a second archive, such as "kick
        // (2).wav" beside "kick.wav".
        if (already_archived(entry)) {
          swapped = place_new_version(intent, platform::Replace::allowed, record);
        } else {
          swapped = archive_and_place(intent, intent.target, record);
        }
        break;
      case OriginalsAction::keep:
      case OriginalsAction::erase:
        swapped = place_new_version(intent, platform::Replace::allowed, record);
        break;
    }
    if (swapped.end == FileSwap::not_placed) {
      swap_log().warn("{}", swapped.text);
      return Settled::left;
    }
    // The staged file is gone and the original remains, so the entry still ends here, with its
    // records set from the original.
    if (swapped.end == FileSwap::original_kept) swap_log().warn("{}", swapped.text);
    return finish();
  }
  // Nothing stands at the original's path: the original went to the Trash or the archive.
  if (staged_whole) {
    ::chmod(intent.staged.c_str(), intent.original_file.mode & 07777);
    FileSwap placed = place_new_version(intent, platform::Replace::never, record);
    if (placed.end != FileSwap::placed) {
      swap_log().warn("{}", placed.text);
      return Settled::left;
    }
    return finish();
  }
  // Neither the original nor a whole new version is in place, so the original is fetched back from
  // the Trash or the archive.
  auto back = bring_back(entry);
  if (!back) {
    swap_log().error("Could not bring {} back: {}", intent.original, back.error().message);
    return Settled::left;
  }
  // The staged file is kept although it is not whole: it may be all that remains.
  if (!*back) {
    swap_log().error(
        "{} is not where its swap sent it, and its staged file {} is not whole; both are left "
        "as they are",
        intent.original, intent.staged.string());
    return Settled::left;
  }
  swap_log().info("Put {} back: its new version was not whole", intent.original);
  // Removed after the original is back, so a failed restore loses neither.
  remove_quietly(intent.staged);
  return finish();
}

// Settles the journal's unfinished entries: whether all are finished now, and the folders its
// run wrote in.
struct JournalSettled {
  bool finished = false;
  std::set<fs::path> folders;
};

JournalSettled settle_journal(JournalFile& journal, RecordFixer& records) {
  auto parsed = journal.read();
  // An unreadable journal counts as unfinished and so is not removed; it adds no folders to the
  // clean-up.
  if (!parsed) {
    swap_log().error("Could not settle {}: {}", journal.path().string(), parsed.error().message);
    return {};
  }
  if (parsed->skipped_lines > 0)
    swap_log().warn("{}: {} lines that don't read were skipped", journal.path().string(),
                    parsed->skipped_lines);
  std::size_t settled = 0;
  std::size_t left = 0;
  for (const auto& entry : parsed->entries) {
    if (entry.step == EntryStep::finished) continue;
    const Record record = [&](EntryStep step, const fs::path& archived) {
      // A failed append is logged and the settling goes on; a later start then works from the disk
      // again.
      if (auto written = journal.append(step_line(entry.id, step, archived)); !written)
        swap_log().warn("{}", written.error().message);
    };
    if (settle_entry(entry, record, records) == Settled::finished) {
      ++settled;
    } else {
      ++left;
    }
  }
  if (settled > 0) swap_log().info("Settled {} swaps that a run left unfinished", settled);
  if (left > 0)
    swap_log().warn("{} unfinished swaps in {} are left for a later start", left, journal.path().string());
  return {left == 0, std::move(parsed->folders)};
}

// "{anything}.quillon-{pid}-{counter}{.ext}" with a leading dot: a staging name; its pid.
std::optional<pid_t> staging_pid(std::string_view name) {
  constexpr std::string_view kMark = ".quillon-";
  if (!name.starts_with('.')) return std::nullopt;
  // Takes the last mark, so a base name that contains the mark still reads:
  // ".take.wav.quillon-4321-7.wav" leaves "4321-7.wav", then pid 4321, counter 7 and ".wav". A
  // mark at position 0 has no name before it and is refused.
  const auto mark = name.rfind(kMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kMark.size());
  std::uint32_t pid = 0;
  auto [after_pid, pid_error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  // 0 would make kill() ask about the caller's own process group, and values above 0x7fffffff
  // don't fit a positive pid_t.
  if (pid_error != std::errc() || after_pid == rest.data() || pid == 0 || pid > 0x7fffffff)
    return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(after_pid - rest.data()));
  if (!rest.starts_with('-')) return std::nullopt;
  rest.remove_prefix(1);
  std::uint64_t counter = 0;
  auto [after_counter, counter_error] = std::from_chars(rest.data(), rest.data() + rest.size(), counter);
  if (counter_error != std::errc() || after_counter == rest.data()) return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(after_counter - rest.data()));
  // After the counter comes the end or an extension; a name like "-7copy" was not made by this
  // scheme and its file must stay.
  if (!rest.empty() && !rest.starts_with('.')) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// When this process started, in nanoseconds since the epoch, rounded down to the second before;
// 0 when /proc does not tell.
std::int64_t process_start_ns() {
  static const std::int64_t start = [] {
    std::ifstream stat_file("/proc/self/stat");
    std::string line;
    std::getline(stat_file, line);
    // The second field is the program's name in brackets, which may itself hold spaces and
    // brackets, so the fields are split after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::int64_t{0};
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    std::uint64_t ticks = 0;
    // The first field after the bracket is number 3; number 22 is the start time in clock ticks
    // since boot.
    for (int index = 3; fields >> field; ++index) {
      if (index == 22) {
        ticks = std::strtoull(field.c_str(), nullptr, 10);
        break;
      }
    }
    std::ifstream system("/proc/stat");
    std::uint64_t boot = 0;
    while (std::getline(system, line)) {
      if (line.starts_with("btime ")) boot = std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (boot == 0 || per_second <= 0) return std::int64_t{0};
    // With boot at second 1000 and 250 ticks at 100 per second, the start is 1000 + 2 = 1002, and
    // 1001 seconds is returned. The second less keeps files written right at the start from
    // looking older than the process.
    const std::uint64_t seconds = boot + ticks / static_cast<std::uint64_t>(per_second);
    return static_cast<std::int64_t>(seconds > 0 ? seconds - 1 : 0) * 1'000'000'000;
  }();
  return start;
}

bool made_by_a_finished_process(pid_t pid, const struct stat& facts) {
  // Pids are reused, so a file with this process's pid may come from an earlier one; it does when
  // it was last modified before this process started. A start time of 0 makes no file with a later
  // timestamp qualify.
  if (pid == ::getpid()) {
    const std::int64_t modified =
        static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec;
    return modified < process_start_ns();
  }
  // ESRCH alone means that no such process exists. EPERM means it runs under another user, and its
  // file must stay.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

fs::path free_archive_name(const fs::path& wanted) {
  // A name is taken only when something stands there; any other answer (a file where a folder
  // should be) ends the search, and the write to that name reports the reason.
  const auto taken = [](const fs::path& path) {
    struct stat facts {};
    return ::lstat(path.c_str(), &facts) == 0;
  };
  if (!taken(wanted)) return wanted;
  const std::string stem = wanted.stem().string();
  const std::string extension = wanted.extension().string();
  // With "kick.wav" and "kick (2).wav" standing, the answer is "kick (3).wav". Nothing reserves
  // the name, so whoever writes to it must still refuse to overwrite.
  for (unsigned n = 2;; ++n) {
    fs::path candidate = wanted.parent_path() / fmt::format("{} ({}){}", stem, n, extension);
    if (!taken(candidate)) return candidate;
  }
}

// Leaves the original at its path and gives the archive a link or a copy.
Result<fs::path> archive_copy(const fs::path& folder, const std::string& original) {
  return archive_link(platform::join_without_drive(folder, original), original);
}

// Takes the original away from its path, unlike archive_copy; both return the name really used.
Result<fs::path> archive_move(const fs::path& folder, const std::string& original) {
  return archive_with(platform::join_without_drive(folder, original), [&](const fs::path& target) {
    return platform::move_file(original, target, {.replace = platform::Replace::never});
  });
}

// Works in three passes: collect an intent for each staged file, write all intents to the journal,
// then swap file by file. A record's id becomes an outcome when its last file is placed; failures
// become texts.
void swap_staged_files(std::vector<Result<rewrite::RewriteOutcome>> results,
                       const rewrite::FileAction& action, std::vector<RecordOutcome>& outcomes,
                       SwapJournal& journal) {
  std::map<std::string, std::uint64_t> record_of;
  std::map<std::uint64_t, std::size_t> pending;
  std::vector<SwapIntent> working;
  const OriginalsAction kind = action_kind(action);
  const auto* archive = std::get_if<rewrite::ArchiveFile>(&action);
  for (auto& result : results) {
    if (!result) {
      outcomes.emplace_back(std::move(result.error().message));
      continue;
    }
    // Nothing was staged for this record, so it has succeeded without a swap.
    if (result->staged.empty()) {
      outcomes.emplace_back(result->id);
      continue;
    }
    // Counts the files still to place: a record with two goes 2, 1, 0 and is reported once, at 0.
    // If one fails, the count stays above 0 and just the failure text is reported.
    pending[result->id] = result->staged.size();
    for (auto& file : result->staged) {
      // Must come before the path is moved into the intent on the lines below.
      record_of[file.path] = result->id;
      SwapIntent intent;
      intent.original = std::move(file.path);
      intent.staged = std::move(file.staged);
      intent.action = kind;
      intent.kind = journal.kind();
      intent.database = journal.database();
      intent.records = journal.records_of(result->id);
      struct stat facts {};
      // Both identities are taken before anything moves; standing_at later tells original and new
      // version apart by them.
      if (::lstat(intent.original.c_str(), &facts) == 0) intent.original_file = identity_of(facts);
      if (::lstat(intent.staged.c_str(), &facts) == 0) intent.staged_file = identity_of(facts);
      // Chosen now so that the journal knows where to look even if the run is killed before the
      // real name is recorded.
      if (archive != nullptr)
        intent.target = free_archive_name(platform::join_without_drive(archive->folder, intent.original));
      working.push_back(std::move(intent));
    }
  }

  std::vector<std::string> original_failures;
  std::vector<std::string> placing_failures;
  // No original is touched before the intents are written, or a kill could leave a half-done swap
  // that no journal knows.
  auto intended = journal.intend(working);
  if (!intended) {
    for (const auto& file : working) {
      remove_quietly(file.staged);
      original_failures.push_back(
          fmt::format("{}: couldn't record the swap in the journal, so the file was left as it was ({})",
                      file.original, intended.error().message));
    }
    // Emptying the list skips the loop below, which would otherwise read the entry ids of a failed
    // result.
    working.clear();
  }

  std::size_t trash_failures = 0;
  std::string first_trash_error;
  for (std::size_t i = 0; i < working.size(); ++i) {
    const SwapIntent& file = working[i];
    // The ids come in the order of `working`, so the index pairs them.
    const std::uint64_t entry = (*intended)[i];
    const Record record = [&](EntryStep step, const fs::path& archived) {
      journal.record(entry, step, archived);
    };
    FileSwap swapped;
    switch (kind) {
      case OriginalsAction::trash:
        swapped = trash_and_place(file, record);
        break;
      case OriginalsAction::archive:
        swapped = archive_and_place(file, file.target, record);
        break;
      case OriginalsAction::keep:
      case OriginalsAction::erase:
        swapped = place_new_version(file, platform::Replace::allowed, record);
        break;
    }
    if (swapped.trash_error) {
      ++trash_failures;
      if (first_trash_error.empty()) first_trash_error = *swapped.trash_error;
    }
    if (swapped.end == FileSwap::original_kept) {
      original_failures.push_back(std::move(swapped.text));
    } else if (swapped.end == FileSwap::not_placed) {
      placing_failures.push_back(std::move(swapped.text));
    } else if (auto id = record_of.find(file.original); id != record_of.end() && --pending[id->second] == 0) {
      outcomes.emplace_back(id->second);
    }
  }
  // One line for the whole batch with the first reason, instead of one for each file.
  if (trash_failures > 0)
    swap_log().warn("Moving {} originals to the Trash failed: {}", trash_failures, first_trash_error);
  // Successes stand first in the outcomes, then originals left as they were, then new versions
  // that could not be placed.
  for (auto& text : original_failures) outcomes.emplace_back(std::move(text));
  for (auto& text : placing_failures) outcomes.emplace_back(std::move(text));
}

void settle_swaps(const fs::path& journal_folder, const std::set<fs::path>& run_folders) {
  // A journal folder that is not the user's own is not read, so no staging file it may name goes.
  struct stat folder {};
  // A folder that does not exist yet is no error: there are no journals to settle, but the run's
  // folders are still cleared.
  if (::lstat(journal_folder.c_str(), &folder) == 0) {
    if (auto checked = check_journal_folder(journal_folder); !checked) {
      swap_log().error("{}", checked.error().message);
      return;
    }
  }
  // Shared by all journals, so each database is opened once for the whole settling.
  RecordFixer records;
  std::set<fs::path> folders = run_folders;
  std::vector<JournalFile> settled;
  for (auto& journal : JournalFile::take_unheld(journal_folder)) {
    JournalSettled done = settle_journal(journal, records);
    folders.merge(done.folders);
    // Journals with entries left stay on disk for a later start.
    if (done.finished) settled.push_back(std::move(journal));
  }
  // The folders are cleared before the journals naming them go, so a kill in between loses nothing.
  const std::set<fs::path> named = staged_files_in_journals(journal_folder);
  for (const auto& folder : folders) {
    if (const std::size_t removed = remove_stale_staging_files(folder, named); removed > 0)
      swap_log().info("Removed {} leftover staging files in {}", removed, folder.string());
  }
  for (auto& journal : settled) journal.remove();
}

std::size_t remove_stale_staging_files(const fs::path& folder, const std::set<fs::path>& named) {
  std::size_t removed = 0;
  std::error_code error;
  // The error_code forms don't throw: a missing or unreadable folder ends the loop with what was
  // removed so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    auto pid = staging_pid(path.filename().native());
    // Unfinished safety copies carry a pid in their name too and are cleared by the same rules.
    if (!pid) pid = sources::partial_copy_pid(path.filename().native());
    if (!pid || named.count(path) > 0) continue;
    struct stat facts {};
    // Links and folders are passed over even when their names fit.
    if (::lstat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) continue;
    if (!made_by_a_finished_process(*pid, facts)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  // One sync after the loop covers all removals; its failure is ignored, since a file that
  // reappears is removed by the next clean-up.
  if (removed > 0) (void)platform::sync_folder(folder);
  return removed;
}

}  // namespace velmara::process

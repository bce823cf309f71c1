// The steps of the safety copy and their failure texts.
#include "sources/safety_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "platform/file_writer.h"
#include "platform/os_error.h"
#include "sources/database_log.h"
#include "sqlite/connection.h"

namespace velmara::sources {
namespace {

namespace fs = std::filesystem;

// Copies the open SQLite database beside itself and makes that copy the open source. The path
// checks come first, then an exclusively created hidden file receives the backup, is synced and is
// moved to the target name, and at the end `open` is replaced by a database opened on the target.
// Until the move succeeds, an early return deletes the hidden file through its owner's destructor.
// The names of these files carry the process id and this process-wide counter, so two calls in one
// process never try the same name, and partial_copy_pid can read the id back.
std::atomic<unsigned> copy_counter{0};

// Uses lstat, so a symbolic link counts as taken even when it points nowhere.
bool exists_as_anything(const fs::path& path) {
  struct stat facts {};
  return ::lstat(path.c_str(), &facts) == 0;
}

// The hidden file the copy is written into, created exclusively beside the target: also the test
// that the folder can be written.
struct HiddenCopy {
  fs::path path;
  bool kept = false;
  // Removes the file on scope exit unless `kept` is set; an empty path means nothing was created
  // yet.
  ~HiddenCopy() {
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

Result<void> sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return platform::fail_errno(errno, "{}");
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (rc != 0) return platform::fail_errno(error, "{}");
  return {};
}

constexpr std::string_view kCopySuffix = ".copy";

}  // namespace

// Reverses the naming in make_safety_copy: ".lib_t.sqlite.4321-7.copy-journal" loses "-journal"
// and ".copy", the text after the last dot is "4321-7", and the result is 4321.
std::optional<pid_t> partial_copy_pid(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  for (std::string_view side : {"-journal", "-wal", "-shm"}) {
    if (name.ends_with(side)) {
      name.remove_suffix(side.size());
      break;
    }
  }
  if (!name.ends_with(kCopySuffix)) return std::nullopt;
  name.remove_suffix(kCopySuffix.size());
  const auto dot = name.rfind('.');
  // A dot at position 0 is the leading one, which means there is no target name before the
  // numbers.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view numbers = name.substr(dot + 1);
  const auto dash = numbers.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::uint32_t pid = 0;
  std::uint64_t counter = 0;
  const std::string_view pid_text = numbers.substr(0, dash);
  const std::string_view counter_text = numbers.substr(dash + 1);
  auto [pid_end, pid_error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  auto [counter_end, counter_error] =
      std::from_chars(counter_text.data(), counter_text.data() + counter_text.size(), counter);
  // Both numbers must use up their whole text, so "43x-7" is refused. The upper bound keeps the
  // value positive when it becomes a pid_t.
  if (pid_error != std::errc() || pid_end != pid_text.data() + pid_text.size() || pid_text.empty() ||
      counter_error != std::errc() || counter_end != counter_text.data() + counter_text.size() ||
      counter_text.empty() || pid == 0 || pid > 0x7fffffff)
    return std::nullopt;
  return static_cast<pid_t>(pid);
}

// With tag "t", "/a/lib.sqlite" gives "/a/lib_t.sqlite". Folder names holding the suffix change as
// well. A path without ".sqlite" comes back unchanged, and make_safety_copy then refuses it as an
// existing target.
std::string safety_copy_path(std::string_view source_path, std::string_view tag) {
  constexpr std::string_view kSuffix = ".sqlite";
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = source_path.find(kSuffix, at);
    if (found == std::string_view::npos) break;
    out.append(source_path.substr(at, found - at));
    out.append(fmt::format("_{}{}", tag, kSuffix));
    at = found + kSuffix.size();
  }
  out.append(source_path.substr(at));
  return out;
}

Result<void> make_safety_copy(Database& open, std::string_view tag) {
  auto part = url_path_part(open.url);
  if (!part || part->empty())
    return tl::unexpected(Error{"Invalid database URL: cannot extract file path", ErrorKind::refused});
  const std::string source_text(*part);
  const fs::path source(source_text);
  const std::string target_text = safety_copy_path(source_text, tag);
  const fs::path target(target_text);

  struct stat source_facts {};
  if (::stat(source.c_str(), &source_facts) != 0)
    return tl::unexpected(
        Error{fmt::format("Source database not found: {}", source_text), ErrorKind::not_found});
  // An early answer with a clear message; the name can still be taken later, so the move below
  // refuses to replace as well.
  if (target_text == source_text || platform::same_file(source, target) || exists_as_anything(target))
    return tl::unexpected(
        Error{fmt::format("Target database already exists: {}", target_text), ErrorKind::refused});

  const fs::path folder = target.parent_path();
  struct stat folder_facts {};
  // A bare file name has an empty parent path and is refused here too.
  if (folder.empty() || ::stat(folder.c_str(), &folder_facts) != 0 || !S_ISDIR(folder_facts.st_mode))
    return tl::unexpected(
        Error{fmt::format("Target directory not found: {}", folder.string()), ErrorKind::not_found});

  HiddenCopy hidden;
  // A taken name leads to another try with the next counter value, at most 100 times; any other
  // error ends the attempt at once.
  for (int attempt = 0; attempt < 100 && hidden.path.empty(); ++attempt) {
    fs::path candidate = folder / fmt::format(".{}.{}-{}{}", target.filename().string(), ::getpid(),
                                              copy_counter.fetch_add(1), kCopySuffix);
    // O_EXCL makes creation fail on an existing name instead of opening it. The mode repeats the
    // source's read and write bits, less the umask.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    source_facts.st_mode & 0666);
    if (fd >= 0) {
      ::close(fd);
      // Set only once this call has created the file, so the destructor can't delete one that
      // belongs to somebody else.
      hidden.path = std::move(candidate);
    } else if (errno != EEXIST) {
      return tl::unexpected(
          Error{fmt::format("Cannot write to target directory {}: {}", folder.string(), std::strerror(errno)),
                ErrorKind::unreadable, ErrorCause::permission_denied});
    }
  }
  if (hidden.path.empty())
    return tl::unexpected(
        Error{fmt::format("Cannot write to target directory {}: {}", folder.string(), std::strerror(EEXIST)),
              ErrorKind::internal, ErrorCause::permission_denied});

  auto copy_failure = [&](const Error& reason) {
    return fail_over(reason, "Failed to copy database from {} to {}: {}", source_text, target_text);
  };
  if (!open.pool) return copy_failure(Error{"No database connection available"});
  {
    // The block ends the loan of the source connection, and the copy is closed before it is
    // synced.
    auto from = open.pool->acquire();
    if (!from) return copy_failure(from.error());
    auto into = sqlite::Connection::open(hidden.path);
    if (!into) return copy_failure(into.error());
    if (auto copied = (*from)->backup_into(*into); !copied) return copy_failure(copied.error());
    into->close();
  }
  // Synced before the move, so the target name doesn't appear ahead of the data reaching the disk.
  if (auto synced = sync_file(hidden.path); !synced) return copy_failure(synced.error());
  auto placed = platform::move_file(hidden.path, target, {.replace = platform::Replace::never});
  // A failure in the sync_folder step comes after the rename: the copy is already in place, so the
  // work goes on.
  if (!placed && placed.error().step != platform::WriteStep::sync_folder) {
    if (placed.error().os_error == EEXIST)
      return tl::unexpected(
          Error{fmt::format("Target database already exists: {}", target_text), ErrorKind::refused});
    return copy_failure(placed.error().error);
  }
  hidden.kept = true;
  database_log().info("Safety copy of {} written to {}", source_text, target_text);

  // Opened in a separate object, so a failure here leaves `open` on the original.
  Database copy;
  if (auto opened = open_search_database(copy, std::string(kSqlitePrefix) + target_text, false); !opened)
    return tl::unexpected(Error{fmt::format("Failed to initialize database: {}", opened.error().message)});
  // The new source keeps the same cancel flag as the old one.
  copy.cancelled = open.cancelled;
  open = std::move(copy);
  return {};
}

}  // namespace velmara::sources

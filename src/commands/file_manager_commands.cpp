// get_database_folder, open_database_folder, reveal_files, check_folder_exists,
// validate_recent_db_paths, get_save_store_path, export_logs, open_log_folder, and the signals
// velmara_cancel_transfer, cancel_waveform and mcp_window_ready. None takes AppState.
#include "commands/file_manager_commands.h"

#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "commands/args.h"
#include "commands/version.h"
#include "core/flags.h"
#include "sources/database.h"
#include "sources/soundminer_folders.h"
#include "logging/log.h"
#include "logging/system_description.h"
#include "platform/disk_spellings.h"
#include "platform/file_open.h"
#include "platform/file_writer.h"
#include "platform/folders.h"
#include "platform/shared_library.h"
#include "shell/file_manager.h"

namespace velmara::commands {

namespace fs = std::filesystem;

namespace {

// The names the loggers are fetched by: opening the database folder and revealing files log under
// the first, exporting logs and opening their folder under the second.
constexpr std::string_view kCommandsTarget = "velmara_lib::commands";
constexpr std::string_view kLoggingTarget = "velmara_lib::logging";

// "File information can be read": stat follows links, as the page expects for folders. A path
// holding a NUL names nothing the system could look up.
bool has_file_info(const std::string& path) {
  struct stat info {};
  // The NUL test comes first because c_str() ends at the NUL for stat: "/tmp", a NUL and "x" would
  // be looked up as "/tmp" and found.
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
}

// localtime_r fills the caller's own struct, so threads share no buffer. With a four-digit year
// the text is 25 characters, well inside the 64.
std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

// libzip is loaded at the first export, never at start-up, and stays loaded.
#define VELMARA_LIBZIP_FUNCTIONS(F)   \
  F(zip_source_buffer)                \
  F(zip_file_add)                     \
  F(zip_source_free)                  \
  F(zip_set_file_compression)         \
  F(zip_file_set_dostime)             \
  F(zip_file_set_external_attributes) \
  F(zip_strerror)                     \
  F(zip_stat_init)                    \
  F(zip_source_stat)                  \
  F(zip_source_open)                  \
  F(zip_source_read)                  \
  F(zip_source_close)                 \
  F(zip_error_init)                   \
  F(zip_source_buffer_create)         \
  F(zip_open_from_source)             \
  F(zip_error_strerror)               \
  F(zip_error_fini)                   \
  F(zip_source_keep)                  \
  F(zip_close)                        \
  F(zip_discard)

// The table of libzip entry points that the export calls through. Declaring and binding expand the
// same list, so a function the export newly needs is added there once.
struct Libzip {
  VELMARA_LIBZIP_FUNCTIONS(VELMARA_DECLARE_FUNCTION)
};

Result<Libzip> bind_libzip() {
  auto library = platform::SharedLibrary::open("libzip.so.4");
  if (!library) return tl::unexpected(library.error());
  Libzip table;
  VELMARA_LIBZIP_FUNCTIONS(VELMARA_BIND_FUNCTION)
  return table;
}

const Result<Libzip>& libzip() {
  // The static is set up once, even with several threads calling. A failed load is kept as well,
  // so later exports report the same error until the program restarts.
  static const Result<Libzip> loaded = bind_libzip();
  return loaded;
}

// Adds one entry from bytes that libzip owns; Deflate, 0644, the ZIP default date.
bool add_zip_entry(const Libzip& zip, zip_t* archive, const std::string& name, const std::string& bytes) {
  // The archive reads its entries only when it is closed, after the caller's string may be gone,
  // so it needs its own copy. An empty file still asks for one byte, because malloc(0) may return
  // null and would look like a failure.
  void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (copy == nullptr) return false;
  std::memcpy(copy, bytes.data(), bytes.size());
  // The final 1 lets libzip free the copy along with the source. If no source is made, the copy is
  // still ours to free.
  zip_source_t* source = zip.zip_source_buffer(archive, copy, bytes.size(), 1);
  if (source == nullptr) {
    std::free(copy);
    return false;
  }
  // On success the archive owns the source. On failure it does not, and freeing the source also
  // frees the copied bytes.
  zip_int64_t index = zip.zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip.zip_source_free(source);
    return false;
  }
  auto entry = static_cast<zip_uint64_t>(index);
  constexpr zip_uint16_t kDosTimeMidnight = 0;
  // A DOS date packs years since 1980 from bit 9, the month from bit 5 and the day below: 0, 1 and
  // 1 give 33, which is 1 January 1980.
  constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;
  // The file mode sits in the upper 16 bits of the attributes: 0100644 octal is 0x81A4, shifted to
  // 0x81A40000. The `u` keeps that shift unsigned, since the value does not fit a signed int.
  return zip.zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 0) == 0 &&
         zip.zip_file_set_dostime(archive, entry, kDosTimeMidnight, kDosDate1980, 0) == 0 &&
         zip.zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16) ==
             0;
}

// Copies the text out, because it belongs to the archive and must be taken before zip_discard.
std::string zip_error_text(const Libzip& zip, zip_t* archive) {
  return zip.zip_strerror(archive);
}

}  // namespace

namespace {

// The archive's bytes once it is closed into its memory source; empty when they cannot be read.
std::vector<std::uint8_t> archive_bytes(const Libzip& zip, zip_source_t* buffer) {
  std::vector<std::uint8_t> bytes;
  zip_stat_t facts;
  zip.zip_stat_init(&facts);
  // The size field means something only when its bit is set in `valid`.
  if (zip.zip_source_stat(buffer, &facts) != 0 || (facts.valid & ZIP_STAT_SIZE) == 0) return bytes;
  if (zip.zip_source_open(buffer) != 0) return bytes;
  bytes.resize(static_cast<std::size_t>(facts.size));
  zip_int64_t got = zip.zip_source_read(buffer, bytes.data(), bytes.size());
  // Cuts the buffer from the size announced to the size read; a negative count is a read error and
  // leaves it empty.
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  zip.zip_source_close(buffer);
  return bytes;
}

}  // namespace

// Stages the destination first, so one that is refused costs no archive work. Then it fills an
// in-memory archive with system-info.txt and the logs, and `place` closes it and commits the
// bytes. A failure while filling goes through `stop`, which still places the entries gathered so
// far but returns the error.
Result<std::string> export_logs_zip(const std::string& dest, const fs::path& logs,
                                    platform::FaultPlan* faults) {
  auto staged = platform::StagedWrite::begin(dest, {.faults = faults});
  if (!staged) return fail("Could not create {}: {}", dest, staged.error().error.message);
  // The archive is built in memory and written through the staged file, so a link at `dest` is
  // never followed and the previous file stays until the new one is complete.
  const auto& loaded = libzip();
  if (!loaded) return fail("Could not create {}: {}", dest, loaded.error().message);
  const Libzip& zip = *loaded;
  zip_error_t open_error;
  zip.zip_error_init(&open_error);
  zip_source_t* buffer = zip.zip_source_buffer_create(nullptr, 0, 0, &open_error);
  // One error object serves both calls: if the buffer could not be made, the open is skipped and
  // the text below is the buffer's.
  zip_t* archive = buffer == nullptr ? nullptr : zip.zip_open_from_source(buffer, ZIP_TRUNCATE, &open_error);
  if (archive == nullptr) {
    // A failed open does not take over the buffer, so it is released here.
    if (buffer != nullptr) zip.zip_source_free(buffer);
    std::string text = zip.zip_error_strerror(&open_error);
    zip.zip_error_fini(&open_error);
    return fail("Could not create {}: {}", dest, text);
  }
  zip.zip_error_fini(&open_error);
  // The open archive owns the buffer and lets go of it on closing. This extra reference keeps the
  // buffer readable afterwards; `place` gives it back on both its paths.
  zip.zip_source_keep(buffer);
  // Closes the archive into memory and places it at `dest`.
  auto place = [&]() -> Result<void> {
    // Compression and writing happen in this call. When it fails the archive is still open, so its
    // error is read first and the archive then discarded.
    if (zip.zip_close(archive) != 0) {
      std::string text = zip_error_text(zip, archive);
      zip.zip_discard(archive);
      zip.zip_source_free(buffer);
      return fail_text(text);
    }
    auto bytes = archive_bytes(zip, buffer);
    zip.zip_source_free(buffer);
    if (auto appended = staged->append(bytes); !appended)
      return fail("Could not create {}: {}", dest, appended.error().message);
    auto placed = staged->commit();
    // A commit that fails only at the sync_folder step still counts as placed.
    if (!placed && placed.error().step != platform::WriteStep::sync_folder)
      return fail("Could not create {}: {}", dest, placed.error().error.message);
    return {};
  };
  // What was written so far is placed at `dest`, and `message` reported.
  auto stop = [&](std::string message) -> Result<std::string> {
    (void)place();
    // `place` closes the archive and releases the buffer, so it may run only once: each way out
    // below takes either `stop` or the final `place`. Callers build `message` before `stop` runs,
    // while the archive can still give its error text, and a failure in placing does not replace
    // it.
    return fail_text(std::move(message));
  };
  std::string info = fmt::format("Velmara v{}\nExported: {}\n{}\n", kPackageVersion, local_timestamp(),
                                 logging::system_description());
  if (!add_zip_entry(zip, archive, "system-info.txt", info)) return stop(zip_error_text(zip, archive));

  std::error_code error;
  fs::directory_iterator entries(logs, error);
  if (error) return stop(fmt::format("Could not read log folder {}: {}", logs.string(), error.message()));
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code type_error;
    // Subfolders are neither entered nor added, and an entry whose type can't be read is passed
    // over. A link to a regular file counts as one.
    if (!it->is_regular_file(type_error)) continue;
    std::string name = it->path().filename().string();
    auto bytes = platform::read_regular_file(it->path());
    if (!bytes) return stop(fmt::format("Could not read {}: {}", name, bytes.error().error.message));
    if (!add_zip_entry(zip, archive, name, *bytes)) return stop(zip_error_text(zip, archive));
  }
  if (auto placed = place(); !placed) return tl::unexpected(placed.error());
  return dest;
}

FileManager system_file_manager() {
  return FileManager{shell::reveal_in_file_manager, shell::open_folder_in_file_manager};
}

// Each folder is a function, so it is looked up when a command runs and not once at registration.
FileManagerFolders system_folders() {
  return FileManagerFolders{
      [] { return sources::soundminer_databases_folder_or_default(); },
      [] { return platform::app_data_dir(); },
      [] { return platform::log_dir(); },
  };
}

// The handlers capture `manager` and `folders` by value, since they run long after this call has
// returned.
void register_file_manager_commands(CommandTable& table, FileManager manager, FileManagerFolders folders) {
  table.add_sync("get_database_folder", [folders](const Args&, CommandContext&) -> Result<Json> {
    VELMARA_TRY_READ(folder, folders.soundminer_databases());
    return folder.string();
  });

  table.add_sync("open_database_folder", [folders, manager](const Args&, CommandContext&) -> Result<Json> {
    VELMARA_TRY_READ(folder, folders.soundminer_databases());
    // A missing folder is created with its parents before it is opened, and the log line is
    // written only in that case.
    if (!has_file_info(folder.string())) {
      std::error_code error;
      fs::create_directories(folder, error);
      if (error) return fail("Failed to create directory: {}", error.message());
      logging::logger(kCommandsTarget).info("Created directory: {}", folder.string());
    }
    auto opened = manager.open_folder(folder);
    if (!opened) return fail("Failed to open folder: {}", opened.error().message);
    return fmt::format("Opened folder: {}", folder.string());
  });

  table.add_sync("reveal_files", [manager](const Args& args, CommandContext&) -> Result<Json> {
    VELMARA_TRY_READ(paths, args.required<std::vector<std::string>>("paths"));
    std::vector<std::string> failures;
    std::size_t revealed = 0;
    platform::DiskSpellings spellings;
    for (const std::string& path : paths) {
      logging::logger(kCommandsTarget).debug("Revealing file: {}", path);
      // The disk's spelling is used for the lookup and the reveal, while messages keep the path as
      // the page sent it.
      const std::string on_disk = platform::disk_path(path, spellings);
      if (!has_file_info(on_disk)) {
        failures.push_back(fmt::format("File does not exist: {}", path));
        continue;
      }
      auto shown = manager.reveal(on_disk);
      if (!shown)
        failures.push_back(fmt::format("Failed to reveal file {}: {}", path, shown.error().message));
      else
        ++revealed;
    }
    // One bad path does not stop the others, but it turns the reply into an error: of three paths
    // with one missing, two are revealed and the error names the third. An empty list succeeds
    // with a count of 0.
    if (!failures.empty()) return fail("Some files failed to open: {}", fmt::join(failures, "; "));
    return fmt::format("Successfully revealed {} file(s)", revealed);
  });

  table.add_sync("check_folder_exists", [](const Args& args, CommandContext&) -> Result<Json> {
    VELMARA_TRY_READ(path, args.required<std::string>("path"));
    struct stat info {};
    // has_file_info goes first to turn away a path with a NUL; the second stat fetches the mode
    // that tells a folder from a file.
    return has_file_info(path) && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  });

  table.add_sync("validate_recent_db_paths", [](const Args& args, CommandContext&) -> Result<Json> {
    VELMARA_TRY_READ(paths, args.required<std::vector<std::string>>("paths"));
    Json kept = Json::array();
    constexpr std::string_view prefix = sources::kSqlitePrefix;
    for (const std::string& entry : paths) {
      // Only entries that start with the SQLite prefix are looked up on disk, by what follows it.
      // Others are kept unchecked, as a file test says nothing about them, and the order stays as
      // sent.
      bool gone = entry.size() >= prefix.size() && entry.compare(0, prefix.size(), prefix) == 0 &&
                  !has_file_info(entry.substr(prefix.size()));
      if (!gone) kept.push_back(entry);
    }
    return kept;
  });

  table.add_sync("get_save_store_path", [folders](const Args&, CommandContext&) -> Result<Json> {
    return (folders.app_data() / "velmara-save-store").string();
  });

  table.add_sync("export_logs", [folders](const Args& args, CommandContext&) -> Result<Json> {
    VELMARA_TRY_READ(dest, args.required<std::string>("dest"));
    auto& log = logging::logger(kLoggingTarget);
    log.info("Exporting logs to {}", dest);
    // Flushed before the export reads the log folder, so that lines still held in memory, the one
    // above included, can be in the archive.
    log.flush();
    VELMARA_TRY_READ(written, export_logs_zip(dest, folders.logs()));
    return written;
  });

  table.add_sync("open_log_folder", [folders, manager](const Args&, CommandContext&) -> Result<Json> {
    fs::path folder = folders.logs();
    logging::logger(kLoggingTarget).info("Opening log folder {}", folder.string());
    std::error_code error;
    // A folder that already exists is no error here.
    fs::create_directories(folder, error);
    if (error) return fail_text(error.message());
    auto opened = manager.open_folder(folder);
    if (!opened) return fail("Failed to open log folder: {}", opened.error().message);
    return Json();
  });

  table.add_sync("velmara_cancel_transfer", [](const Args&, CommandContext&) -> Result<Json> {
    core::transfer_cancelled = true;
    return Json();
  });
  table.add_sync("cancel_waveform", [](const Args&, CommandContext&) -> Result<Json> {
    // A count needs no reset: it goes from 7 to 8, and whoever noted 7 can tell that a cancel has
    // come since.
    core::waveform_generation.fetch_add(1);
    return Json();
  });
  table.add_sync("mcp_window_ready", [](const Args&, CommandContext&) -> Result<Json> {
    core::window_ready = true;
    return Json();
  });
}

}  // namespace velmara::commands

// The listing's walks, facts and the compare pool.
#include "mcp/database_listing.h"

#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <set>

#include "sources/database.h"
#include "sources/soundminer_folders.h"
#include "mcp/gui_request.h"
#include "mcp/tool_context.h"
#include "platform/drives.h"
#include "platform/file_open.h"
#include "platform/folders.h"
#include "text/lower_case.h"
#include "text/utf8.h"

namespace velmara::mcp {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The walk applies this to files as well as folders, so ".backup.sqlite" is passed over too.
bool skipped_name(std::string_view name) {
  return name.starts_with('.') || name.starts_with('$') || name == "System Volume Information";
}

// Case is ignored for ASCII letters, so "Effects.SQLite" is accepted.
bool ends_in_sqlite(std::string_view name) {
  std::string lower = text::lower_ascii(name);
  return lower.size() >= 7 && lower.ends_with(".sqlite");
}

std::string path_text(const fs::path& path) {
  return text::utf8_lossy(path.native());
}

// Local time to the minute, or null when the time can't be converted or written.
McpJson modified_text(const struct stat& facts) {
  std::tm local{};
  std::time_t seconds = facts.st_mtim.tv_sec;
  if (localtime_r(&seconds, &local) == nullptr) return nullptr;
  char written[32];
  std::size_t length = std::strftime(written, sizeof written, "%Y-%m-%d %H:%M", &local);
  return length == 0 ? McpJson() : McpJson(std::string(written, length));
}

// Megabytes to one decimal, halves away from zero.
double size_mb(std::uint64_t bytes) {
  // A megabyte is 1,000,000 bytes here: 1,250,000 bytes give 12.5 tenths, rounded to 13 and
  // returned as 1.3.
  return std::round(static_cast<double>(bytes) / 100'000.0) / 10.0;
}

// Any failure to open, prepare or step gives no value, which database_facts takes as "not a
// Soundminer database". An empty table gives 0 and still qualifies.
std::optional<std::int64_t> record_count(const fs::path& path) {
  auto pool = open_compare_pool(path);
  if (!pool) return std::nullopt;
  std::optional<std::int64_t> count;
  {
    auto prepared =
        sources::prepare_on_pool(*pool, fmt::format("SELECT COUNT(*) FROM {}", sources::kMetadataTable));
    if (prepared) {
      auto row = prepared->statement.step();
      if (row && *row) count = prepared->statement.column_int(0);
    }
  }
  (*pool)->close_and_wait();
  return count;
}

}  // namespace

Result<sources::DbPool> open_compare_pool(const fs::path& path) {
  // SQLite opens by name and would block on a FIFO: the file is checked open first.
  auto checked = platform::open_for_reading(path);
  if (!checked) return tl::unexpected(checked.error().error);
  return sources::open_source_pool(path.string(), true, 1);
}

void find_sqlite_files(const fs::path& folder, unsigned depth, std::vector<fs::path>& list) {
  // Tested on entering a folder, not per file, so the list can pass the limit: with 199 paths, a
  // folder of 50 more is still read to its end.
  if (list.size() >= kWalkListLimit) return;
  std::error_code failed;
  fs::directory_iterator entries(folder, failed);
  if (failed) return;
  // increment() reports an error through `failed` where ++ would throw. Paths found before the
  // error stay in the list.
  for (auto entry = fs::begin(entries); entry != fs::end(entries); entry.increment(failed)) {
    if (failed) return;
    const fs::path name = entry->path().filename();
    if (skipped_name(text::utf8_lossy(name.native()))) continue;
    std::error_code unreadable;
    // symlink_status describes the link itself, so a link is neither folder nor regular file below
    // and drops out. This also keeps the walk from going round in a loop.
    fs::file_status status = entry->symlink_status(unreadable);
    if (unreadable) continue;
    if (fs::is_directory(status)) {
      // With depth 0 only the folder's own files are taken; each level down uses up one.
      if (depth > 0) find_sqlite_files(entry->path(), depth - 1, list);
    } else if (fs::is_regular_file(status) && ends_in_sqlite(name.native())) {
      list.push_back(folder / name);
    }
  }
}

McpJson database_facts(const fs::path& path) {
  // These defaults are the answer for a file that can't be read. Later steps overwrite only what
  // they find out, so name and path are given even then.
  McpJson facts{
      {"is_soundminer_database", false}, {"modified", nullptr}, {"records", nullptr}, {"size_mb", nullptr}};
  struct stat details {};
  if (::stat(path.c_str(), &details) == 0) {
    facts["modified"] = modified_text(details);
    facts["size_mb"] = size_mb(static_cast<std::uint64_t>(details.st_size));
  }
  if (auto count = record_count(path)) {
    facts["records"] = *count;
    facts["is_soundminer_database"] = true;
  }
  facts["name"] = path.has_filename() ? McpJson(text::utf8_lossy(path.stem().native())) : McpJson();
  facts["path"] = path_text(path);
  return facts;
}

McpJson list_databases_in(const ListingPlaces& places, bool search_drives, McpJson recent) {
  std::vector<fs::path> folder_list;
  if (places.soundminer_folder) find_sqlite_files(*places.soundminer_folder, 0, folder_list);
  std::vector<fs::path> drive_list;
  // All drives fill one list and so share its limit: once one drive has reached it, the drives
  // after it are not walked.
  if (search_drives)
    for (const fs::path& drive : places.drives) find_sqlite_files(drive, kDriveDepth, drive_list);

  // Keeps a database already met in Soundminer's folder from appearing again under the drives.
  std::set<fs::path> taken;
  McpJson in_folder = McpJson::array();
  for (const fs::path& path : folder_list) {
    // The path is marked before the name test below, so one left out by that test doesn't return
    // through the drive list either.
    if (!taken.insert(path).second) continue;
    // The whole path is searched, so a folder of that name rules out the files in it as well.
    if (path.native().find("velmara") != std::string::npos) continue;
    in_folder.push_back(database_facts(path));
  }
  McpJson answer{{"recent", std::move(recent)}, {"soundminer_folder", std::move(in_folder)}};
  if (!search_drives) return answer;
  McpJson on_drives = McpJson::array();
  // The cap counts places in the list, so a path already taken uses up one of them.
  for (std::size_t i = 0; i < drive_list.size() && i < kDriveCandidates; ++i) {
    if (!taken.insert(drive_list[i]).second) continue;
    McpJson facts = database_facts(drive_list[i]);
    // Drive files are listed only if their records could be counted, whereas files in Soundminer's
    // folder are listed even when that fails.
    if (facts["is_soundminer_database"].get<bool>()) on_drives.push_back(std::move(facts));
  }
  answer["on_drives"] = std::move(on_drives);
  return answer;
}

// Only a JSON true counts; the string "true" or the number 1 does not.
bool search_drives_argument(const McpJson& arguments) {
  if (!arguments.is_object()) return false;
  auto found = arguments.find("search_drives");
  return found != arguments.end() && found->is_boolean() && found->get<bool>();
}

boost::asio::awaitable<ToolOutcome> list_databases(const McpApp& app, const McpJson& arguments) {
  const bool search_drives = search_drives_argument(arguments);
  // A named request: GCC 12 destroys a temporary coroutine argument twice.
  McpGuiRequest request{"recent_databases", McpJson::object(), 30s, &app};
  GuiReply page = co_await mcp_gui_request(std::move(request));
  McpJson recent = page ? std::move(*page) : McpJson::array();
  // `recent` is captured by reference and moved from, so this lambda may run only once and while
  // the coroutine is still waiting.
  auto listing = [search_drives, &recent]() {
    ListingPlaces places;
    places.soundminer_folder = sources::soundminer_databases_folder();
    if (search_drives) {
      for (std::string& drive : platform::system_drives().connected_drives(platform::user_name()))
        places.drives.emplace_back(std::move(drive));
    }
    return list_databases_in(places, search_drives, std::move(recent));
  };
  co_return co_await on_blocking_pool(app.blocking, listing);
}

}  // namespace velmara::mcp

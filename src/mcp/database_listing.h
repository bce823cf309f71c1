// list_databases: the databases the assistant can work with, the recent ones the page keeps,
// every .sqlite file directly in Soundminer's databases folder and, on request, the Soundminer
// databases within three folder levels of each connected drive, each with its facts. Reads the
// files read-only through one single-connection pool at a time; changes nothing. The walks never
// enter "." or "$" names, never follow a link and take plain files and folders only, and only
// regular files are opened, so a FIFO named like a database cannot block the call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "sources/source_pool.h"
#include "mcp/mcp_app.h"
#include "mcp/message.h"

namespace velmara::mcp {

// A walk reads no more folders once its list holds this many paths.
inline constexpr std::size_t kWalkListLimit = 200;
// How many drive candidates are opened at most.
inline constexpr std::size_t kDriveCandidates = 60;
// Folder levels below a drive root that are walked.
inline constexpr unsigned kDriveDepth = 3;

// A read-only pool of at most one connection on the file at `path`, taken literally (never a
// URL); a missing file, anything but a regular file and a file that is not a database fail here.
Result<sources::DbPool> open_compare_pool(const std::filesystem::path& path);

// Appends the .sqlite files (name lower-cased) of `folder` and, while `depth` allows, of its
// subfolders, depth first in listing order. Returns at once when the list holds the limit.
void find_sqlite_files(const std::filesystem::path& folder, unsigned depth,
                       std::vector<std::filesystem::path>& list);

// {is_soundminer_database, modified, name, path, records, size_mb}; never fails.
McpJson database_facts(const std::filesystem::path& path);

struct ListingPlaces {
  std::optional<std::filesystem::path> soundminer_folder;
  std::vector<std::filesystem::path> drives;  // walked only when the drives are searched
};

// The answer once the page's recent list is known.
McpJson list_databases_in(const ListingPlaces& places, bool search_drives, McpJson recent);

// `search_drives` true switches the drive walk on; any other value leaves it off.
bool search_drives_argument(const McpJson& arguments);

// The tool: the page's recent list (empty on any failure), then the walks on the blocking pool.
boost::asio::awaitable<ToolOutcome> list_databases(const McpApp& app, const McpJson& arguments);

}  // namespace velmara::mcp

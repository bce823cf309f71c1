// Soundminer test databases: the shared layout, single rows, and generated large libraries.
#include "support/soundminer_database.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <random>
#include <stdexcept>

namespace velmara::test_support {
namespace {

constexpr const char* kSchema = R"SQL(
CREATE TABLE justinmetadata (
  recid INTEGER PRIMARY KEY AUTOINCREMENT,
  "Filename" TEXT,
  "Pathname" TEXT,
  "FilePath" TEXT,
  "Description" TEXT,
  "Duration" TEXT,
  "Channels" INTEGER,
  "SampleRate" INTEGER,
  "BitDepth" INTEGER,
  "TotalFrames" INTEGER,
  "AudioFileType" TEXT,
  "AuditionLevel" TEXT,
  "BWDate" TEXT,
  "BWDescription" TEXT,
  "BWOriginator" TEXT,
  "BWOriginatorRef" TEXT,
  "BWTime" TEXT,
  "BWTimeStamp" TEXT,
  "Brightness" TEXT,
  "CatID" TEXT,
  "Category" TEXT,
  "CategoryFull" TEXT,
  "Category_en" TEXT,
  "ChannelLayout" TEXT,
  "CreationDate" TEXT,
  "Description_en" TEXT,
  "Designer" TEXT,
  "DesignerInitials" TEXT,
  "EntryDate" TEXT,
  "Era" TEXT,
  "FXName" TEXT,
  "GPSAlt" TEXT,
  "GPSLat" TEXT,
  "GPSLon" TEXT,
  "Index" TEXT,
  "Keywords" TEXT,
  "LibrarianOnly" TEXT,
  "Library" TEXT,
  "Location" TEXT,
  "LongID" TEXT,
  "Manufacturer" TEXT,
  "MicPerspective" TEXT,
  "Microphone" TEXT,
  "ModificationDate" TEXT,
  "Notes" TEXT,
  "OpenTier" TEXT,
  "Popularity" TEXT,
  "Rating" TEXT,
  "RecMedium" TEXT,
  "RecType" TEXT,
  "ReleaseDate" TEXT,
  "ScannedDate" TEXT,
  "Scene" TEXT,
  "ShortID" TEXT,
  "Show" TEXT,
  "ShowCategory" TEXT,
  "ShowDescription" TEXT,
  "ShowFXName" TEXT,
  "ShowFilename" TEXT,
  "ShowLongID" TEXT,
  "ShowNotes" TEXT,
  "ShowSubCategory" TEXT,
  "SoundDesignerOnly" TEXT,
  "Source" TEXT,
  "SubCategory" TEXT,
  "SubCategory_en" TEXT,
  "Take" TEXT,
  "Tape" TEXT,
  "TouchedDate" TEXT,
  "Track" TEXT,
  "TrackTitle" TEXT,
  "URL" TEXT,
  "Ultrasonics" TEXT,
  "UserCategory" TEXT,
  "UserComments" TEXT,
  "VendorCategory" TEXT,
  "Volume" TEXT,
  "ixmlCurrentSpeed" TEXT,
  "ixmlFileUID" TEXT,
  "ixmlMasterSpeed" TEXT,
  "ixmlNote" TEXT,
  "ixmlOriginalFilename" TEXT,
  "ixmlParentFilename" TEXT,
  "ixmlParentUID" TEXT,
  "ixmlProject" TEXT,
  "ixmlSpeedNote" TEXT,
  "ixmlTimeCodeFlag" TEXT,
  "ixmlTimeCodeRate" TEXT,
  "ixmlTrackLayout" TEXT,
  _Dirty INTEGER DEFAULT 0,
  _FilePathHash TEXT
);
CREATE TABLE justinlinks (recid INTEGER PRIMARY KEY AUTOINCREMENT, playlistRecID INTEGER, metadataRecID INTEGER, SortOrder INTEGER);
CREATE TABLE justinrdb_Pathname (recid INTEGER PRIMARY KEY AUTOINCREMENT, Pathname TEXT UNIQUE);;
)SQL";

void check(sqlite3* db, int rc, std::string_view what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
}

void bind(sqlite3* db, sqlite3_stmt* stmt, int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(stmt, index);
  } else if (auto* integer = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt, index, *integer);
  } else if (auto* real = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt, index, *real);
  } else {
    const auto& text = std::get<std::string>(value);
    rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  check(db, rc, "bind");
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Filename and Pathname as Soundminer derives them from the full path (either separator).
std::pair<std::string, std::string> split_path(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return {path, ""};
  return {path.substr(slash + 1), path.substr(0, slash + 1)};
}

}  // namespace

SoundminerDatabase::SoundminerDatabase(const std::filesystem::path& file) : file_(file) {
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
  check(nullptr, sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        "open");
  exec(kSchema);
}

SoundminerDatabase::~SoundminerDatabase() {
  sqlite3_close_v2(db_);
}

void SoundminerDatabase::exec(std::string_view sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw std::runtime_error(fmt::format("exec {}: {}", sql.substr(0, 80), text));
  }
}

std::int64_t SoundminerDatabase::add(const SoundminerRow& row) {
  std::string names =
      "recid, FilePath, Filename, Pathname, Duration, Description, Channels, BitDepth, SampleRate";
  std::string marks = "?, ?, ?, ?, ?, ?, ?, ?, ?";
  for (const auto& [name, value] : row.columns) {
    names += ", " + quoted_name(name);
    marks += ", ?";
  }
  sqlite3_stmt* stmt = nullptr;
  check(db_,
        sqlite3_prepare_v2(db_,
                           fmt::format("INSERT INTO justinmetadata ({}) VALUES ({})", names, marks).c_str(),
                           -1, &stmt, nullptr),
        "prepare insert");
  SqlValue filename, pathname;
  if (auto* path = std::get_if<std::string>(&row.filepath)) {
    auto [name, folder] = split_path(*path);
    filename = name;
    pathname = folder;
  }
  bind(db_, stmt, 1, row.recid ? SqlValue(*row.recid) : SqlValue());
  bind(db_, stmt, 2, row.filepath);
  bind(db_, stmt, 3, filename);
  bind(db_, stmt, 4, pathname);
  bind(db_, stmt, 5, row.duration);
  bind(db_, stmt, 6, row.description);
  bind(db_, stmt, 7, row.channels);
  bind(db_, stmt, 8, row.bitdepth);
  bind(db_, stmt, 9, row.samplerate);
  int index = 10;
  for (const auto& column : row.columns) bind(db_, stmt, index++, column.second);
  int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  check(db_, rc, "insert");
  return sqlite3_last_insert_rowid(db_);
}

void SoundminerDatabase::add_playlist_entry(std::int64_t playlist, std::int64_t recid) {
  exec(fmt::format("INSERT INTO justinlinks (playlistRecID, metadataRecID, SortOrder) VALUES ({}, {}, 0)",
                   playlist, recid));
}

std::string SoundminerDatabase::url() const {
  return "sqlite://" + file_.string();
}

void generate_soundminer_library(const std::filesystem::path& file, const LibraryShape& shape) {
  static constexpr const char* kCategories[] = {"Ambience", "Doors",    "Explosions", "Footsteps", "Guns",
                                                "Impacts",  "Vehicles", "Weather",    "Whooshes",  "Foley"};
  static constexpr const char* kWords[] = {"Heavy", "Light", "Distant", "Close", "Metal", "Wood",   "Glass",
                                           "Slow",  "Fast",  "Long",    "Short", "Deep",  "Bright", "Dark"};
  { SoundminerDatabase layout(file); }

  // One connection does all inserts inside one transaction.
  sqlite3* writer = nullptr;
  check(nullptr, sqlite3_open_v2(file.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), "open");
  sqlite3_exec(writer, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  check(writer,
        sqlite3_prepare_v2(
            writer,
            "INSERT INTO justinmetadata (FilePath, Filename, Pathname, Duration, Description, Channels,"
            " BitDepth, SampleRate, Category, Library, TotalFrames) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
            -1, &stmt, nullptr),
        "prepare");
  std::mt19937 random(shape.seed);
  std::vector<std::string> earlier_names;
  for (std::uint64_t i = 0; i < shape.records; ++i) {
    const char* category = kCategories[random() % std::size(kCategories)];
    std::string name;
    if (shape.copy_every != 0 && i % shape.copy_every == shape.copy_every - 1 && !earlier_names.empty()) {
      name = earlier_names[random() % earlier_names.size()];
    } else {
      name = fmt::format("{} {} {} {:06}.wav", kWords[random() % std::size(kWords)],
                         kWords[random() % std::size(kWords)], category, i);
      if (earlier_names.size() < 4096) earlier_names.push_back(name);
    }
    std::string folder = fmt::format("{}/{}/Set {:03}/", shape.root, category, (i / 500) % 1000);
    std::string path = folder + name;
    double seconds = 0.2 + static_cast<double>(random() % 60000) / 1000.0;
    std::string duration =
        fmt::format("{}:{:06.3f}", static_cast<int>(seconds) / 60, std::fmod(seconds, 60.0));
    std::string description = fmt::format("{} {} {}, {} take", kWords[random() % std::size(kWords)], category,
                                          kWords[random() % std::size(kWords)], 1 + random() % 9);
    std::int64_t channels = (random() % 4 == 0) ? 1 : 2;
    std::int64_t rate = (random() % 5 == 0) ? 96000 : 48000;
    sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, folder.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, duration.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 5, description.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 6, channels);
    sqlite3_bind_int64(stmt, 7, 24);
    sqlite3_bind_int64(stmt, 8, rate);
    sqlite3_bind_text(stmt, 9, category, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 10, "SFX Library", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 11, static_cast<std::int64_t>(seconds * static_cast<double>(rate)));
    check(writer, sqlite3_step(stmt), "insert");
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  check(writer, sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), "commit");
  sqlite3_close_v2(writer);
}

}  // namespace velmara::test_support

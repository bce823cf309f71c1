// Soundminer test databases: the shared layout, single rows, and generated large libraries.
#include "support/soundminer_database.h"

#include <fmt/format.h>

#include <cmath>
#include <random>
#include <stdexcept>

namespace velmara::test_support {
namespace {

// Every column other than recid is optional, so an insert may name just the ones it fills. Names
// such as "Index" are SQL keywords and have to stay in double quotes. The UNIQUE on
// justinrdb_Pathname is what lets the inserts below use OR IGNORE to list a folder once.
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

// The value of `result`; throws std::runtime_error with SQLite's reason on failure.
template <class T>
T check(Result<T> result, std::string_view what) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error().message));
  // A Result<void> holds nothing to move out, so this return has to be compiled only for the other
  // types. The result was taken by value, which makes moving from it harmless to the caller.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Binds by the alternative the variant holds, so the test decides the type SQLite sees: an empty
// SqlValue becomes NULL, while an empty string stays text. Parameter indexes start at 1.
void bind_value(sqlite::Statement& stmt, int index, const SqlValue& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    check(stmt.bind_null(index), "bind");
  } else if (auto* integer = std::get_if<std::int64_t>(&value)) {
    check(stmt.bind(index, *integer), "bind");
  } else if (auto* real = std::get_if<double>(&value)) {
    check(stmt.bind_double(index, *real), "bind");
  } else {
    check(stmt.bind(index, std::get<std::string>(value)), "bind");
  }
}

// Doubles each double quote inside the name, as SQL asks: a"b becomes "a""b".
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
  // The folder keeps its closing separator: "/a/b.wav" gives "b.wav" and "/a/". A path without a
  // separator is all name, with an empty folder.
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return {path, ""};
  return {path.substr(slash + 1), path.substr(0, slash + 1)};
}

}  // namespace

SoundminerDatabase::SoundminerDatabase(const std::filesystem::path& file) : file_(file) {
  std::error_code ignored;
  // The old file has to go first, since the CREATE TABLE statements fail on tables that already
  // exist.
  std::filesystem::remove(file_, ignored);
  sqlite::OpenOptions create;
  create.create = true;
  db_ = check(sqlite::Connection::open(file_, create), "open");
  exec(kSchema);
}

void SoundminerDatabase::exec(std::string_view sql) {
  // The message quotes just the first 80 characters, which keeps a failure in the long schema
  // readable.
  check(db_.exec(sql), fmt::format("exec {}", sql.substr(0, 80)));
}

// Builds the column list and the parameter marks side by side, then binds in the same order: nine
// fixed columns first, then those of `row.columns`. A name the table lacks makes the prepare
// throw.
std::int64_t SoundminerDatabase::add(const SoundminerRow& row) {
  std::string names =
      "recid, FilePath, Filename, Pathname, Duration, Description, Channels, BitDepth, SampleRate";
  std::string marks = "?, ?, ?, ?, ?, ?, ?, ?, ?";
  for (const auto& [name, value] : row.columns) {
    names += ", " + quoted_name(name);
    marks += ", ?";
  }
  auto stmt = check(db_.prepare(fmt::format("INSERT INTO justinmetadata ({}) VALUES ({})", names, marks)),
                    "prepare insert");
  // Both stay NULL when filepath isn't text, so a test can store a row with a NULL or numeric
  // path.
  SqlValue filename, pathname;
  if (auto* path = std::get_if<std::string>(&row.filepath)) {
    auto [name, folder] = split_path(*path);
    filename = name;
    pathname = folder;
  }
  // A NULL in an INTEGER PRIMARY KEY column makes SQLite choose the recid itself.
  bind_value(stmt, 1, row.recid ? SqlValue(*row.recid) : SqlValue());
  bind_value(stmt, 2, row.filepath);
  bind_value(stmt, 3, filename);
  bind_value(stmt, 4, pathname);
  bind_value(stmt, 5, row.duration);
  bind_value(stmt, 6, row.description);
  bind_value(stmt, 7, row.channels);
  bind_value(stmt, 8, row.bitdepth);
  bind_value(stmt, 9, row.samplerate);
  // Parameters 1 to 9 are the fixed columns above; the further ones follow in the order the name
  // loop used.
  int index = 10;
  for (const auto& column : row.columns) bind_value(stmt, index++, column.second);
  check(stmt.run(), "insert");
  // Read before the folder is listed: that insert goes through the same connection and would
  // replace the value with the folder's own recid.
  const std::int64_t recid = db_.last_insert_rowid();
  if (auto* folder = std::get_if<std::string>(&pathname); folder && !folder->empty()) {
    auto listed =
        check(db_.prepare("INSERT OR IGNORE INTO justinrdb_Pathname (Pathname) VALUES (?)"), "prepare");
    check(listed.bind(1, *folder), "bind");
    check(listed.run(), "insert folder");
  }
  return recid;
}

void SoundminerDatabase::add_playlist_entry(std::int64_t playlist, std::int64_t recid) {
  // SortOrder is 0 for each entry, so it doesn't tell the entries of a playlist apart.
  exec(fmt::format("INSERT INTO justinlinks (playlistRecID, metadataRecID, SortOrder) VALUES ({}, {}, 0)",
                   playlist, recid));
}

std::string SoundminerDatabase::url() const {
  return "sqlite://" + file_.string();
}

// Makes the layout through a SoundminerDatabase that is closed at once, then fills it over a
// second connection. The random choices come from one seeded generator, so adding, dropping or
// moving a draw changes the rows after it, as does a change in the length of a word list.
void generate_soundminer_library(const std::filesystem::path& file, const LibraryShape& shape) {
  static constexpr const char* kCategories[] = {"Ambience", "Doors",    "Explosions", "Footsteps", "Guns",
                                                "Impacts",  "Vehicles", "Weather",    "Whooshes",  "Foley"};
  static constexpr const char* kWords[] = {"Heavy", "Light", "Distant", "Close", "Metal", "Wood",   "Glass",
                                           "Slow",  "Fast",  "Long",    "Short", "Deep",  "Bright", "Dark"};
  { SoundminerDatabase layout(file); }

  // One connection does all inserts inside one transaction.
  auto writer = check(sqlite::Connection::open(file), "open");
  check(writer.exec("PRAGMA synchronous=OFF; BEGIN"), "begin");
  auto stmt =
      check(writer.prepare("INSERT INTO justinmetadata (FilePath, Filename, Pathname, Duration, Description,"
                           " Channels, BitDepth, SampleRate, Category, Library, TotalFrames)"
                           " VALUES (?,?,?,?,?,?,?,?,?,?,?)"),
            "prepare");
  std::mt19937 random(shape.seed);
  std::vector<std::string> earlier_names;
  for (std::uint64_t i = 0; i < shape.records; ++i) {
    const char* category = kCategories[random() % std::size(kCategories)];
    std::string name;
    // With copy_every 10, records 9, 19, 29 and so on reuse a name. With 1, record 0 still gets a
    // fresh name, as there is none to copy yet. The category was drawn before this, so a copy can
    // lie in a folder of another category than its name says.
    if (shape.copy_every != 0 && i % shape.copy_every == shape.copy_every - 1 && !earlier_names.empty()) {
      name = earlier_names[random() % earlier_names.size()];
    } else {
      name = fmt::format("{} {} {} {:06}.wav", kWords[random() % std::size(kWords)],
                         kWords[random() % std::size(kWords)], category, i);
      // The cap bounds the memory of a large library; copies then repeat names from the first 4096
      // fresh ones.
      if (earlier_names.size() < 4096) earlier_names.push_back(name);
    }
    // The set number moves on every 500 records and wraps after 500,000: record 1250 lies in "Set
    // 002".
    std::string folder = fmt::format("{}/{}/Set {:03}/", shape.root, category, (i / 500) % 1000);
    std::string path = folder + name;
    // From 0.2 to 60.199 seconds, so some durations pass the minute: 60.199 is written "1:00.199",
    // and 5.2 is "0:05.200".
    double seconds = 0.2 + static_cast<double>(random() % 60000) / 1000.0;
    std::string duration =
        fmt::format("{}:{:06.3f}", static_cast<int>(seconds) / 60, std::fmod(seconds, 60.0));
    std::string description = fmt::format("{} {} {}, {} take", kWords[random() % std::size(kWords)], category,
                                          kWords[random() % std::size(kWords)], 1 + random() % 9);
    for (std::uint32_t w = 0; w < shape.description_words; ++w)
      description += fmt::format(" {}", kWords[random() % std::size(kWords)]);
    std::int64_t channels = (random() % 4 == 0) ? 1 : 2;
    // The rate also sets TotalFrames below: 1.5 seconds at 48000 make 72000 frames.
    std::int64_t rate = (random() % 5 == 0) ? 96000 : 48000;
    (void)stmt.bind(1, path);
    (void)stmt.bind(2, name);
    (void)stmt.bind(3, folder);
    (void)stmt.bind(4, duration);
    (void)stmt.bind(5, description);
    (void)stmt.bind(6, channels);
    (void)stmt.bind(7, std::int64_t{24});
    (void)stmt.bind(8, rate);
    (void)stmt.bind(9, std::string_view(category));
    (void)stmt.bind(10, std::string_view("SFX Library"));
    (void)stmt.bind(11, static_cast<std::int64_t>(seconds * static_cast<double>(rate)));
    check(stmt.run(), "insert");
    // SQLite takes new bindings only on a reset statement. Old values survive the reset, but all
    // eleven are bound again for the next record.
    stmt.reset();
  }
  // Folders are gathered in one pass over the finished rows, inside the same transaction. An
  // exception before this COMMIT leaves the file with its empty layout.
  check(
      writer.exec(
          "INSERT OR IGNORE INTO justinrdb_Pathname (Pathname) SELECT DISTINCT Pathname FROM justinmetadata;"
          "COMMIT"),
      "commit");
}

}  // namespace velmara::test_support

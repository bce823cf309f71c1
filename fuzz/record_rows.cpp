// The Soundminer table reader over rows of any storage class: the input becomes the rows of a
// metadata table whose columns have no type affinity (so each cell keeps the class it is given),
// and the whole table is read into records as a search reads it, with the read-time checks on.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "sources/database.h"
#include "sources/table_reader.h"
#include "sqlite/connection.h"

using namespace velmara;

namespace {

constexpr int kCells = 9;  // the eight fixed columns after recid, then one extra column
constexpr int kMostRows = 64;

class Discard : public core::EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  bool empty() const { return size == 0; }
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::span<const std::uint8_t> bytes(std::size_t wanted) {
    const std::size_t taken = std::min(wanted, size);
    std::span<const std::uint8_t> out(data, taken);
    data += taken;
    size -= taken;
    return out;
  }
  std::int64_t number() {
    std::int64_t value = 0;
    const auto raw = bytes(sizeof value);
    std::memcpy(&value, raw.data(), raw.size());
    return value;
  }
};

// One database file per process, its table refilled for each input.
const std::filesystem::path& library_file() {
  static const std::filesystem::path file = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmara-fuzz-rows-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto path = std::filesystem::path(pattern) / "Library.sqlite";
    auto db = sqlite::Connection::open(path, {.create = true});
    if (!db || !db->exec("CREATE TABLE justinmetadata (recid INTEGER PRIMARY KEY, FilePath, Filename, "
                         "Pathname, Duration, Description, Channels, BitDepth, SampleRate, Category); "
                         "CREATE TABLE justinlinks (metadataRecID); INSERT INTO justinlinks VALUES (2)"))
      std::abort();
    return path;
  }();
  return file;
}

void bind_cell(sqlite::Statement& insert, int index, Input& input) {
  switch (input.byte() % 5) {
    case 0:
      (void)insert.bind_null(index);
      break;
    case 1:
      (void)insert.bind(index, input.number());
      break;
    case 2: {
      const std::int64_t bits = input.number();
      double value = 0;
      std::memcpy(&value, &bits, sizeof value);
      (void)insert.bind_double(index, value);
      break;
    }
    case 3: {
      const auto text = input.bytes(input.byte());
      (void)insert.bind(index, std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
      break;
    }
    default:
      (void)insert.bind_blob(index, input.bytes(input.byte()));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input{data, size};
  {
    auto db = sqlite::Connection::open(library_file());
    if (!db || !db->exec("BEGIN; DELETE FROM justinmetadata")) return 0;
    auto insert = db->prepare("INSERT INTO justinmetadata VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert) return 0;
    for (int row = 0; row < kMostRows && !input.empty(); ++row) {
      for (int cell = 1; cell <= kCells; ++cell) bind_cell(*insert, cell, input);
      (void)insert->run();
      insert->reset();
    }
    if (!db->exec("COMMIT")) return 0;
  }
  auto database = sources::open_source(sources::sqlite_url(library_file().string()), false);
  if (!database) return 0;
  sources::ReadSettings settings;
  settings.duration = true;
  settings.min_dur = 0.5;
  settings.longduration = true;
  settings.max_dur = 60;
  settings.filename = true;
  settings.audiosuite = true;
  settings.match_criteria = {"Filename", "Duration", "Category"};
  settings.tags = {"-RVRS_"};
  settings.safe_playlists = true;
  settings.safe_folders = {"/lib/Safe"};
  Discard events;
  (void)sources::gather_records(*database, settings, events);
  return 0;
}

// Temporary folders, fake drives and Trash, and SQL helpers for the store tests.
#include "store_fixture.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "sqlite/connection.h"
#include "store/store_open.h"

namespace velmara::store::testing {

namespace fs = std::filesystem;

// Gives each store test a temporary directory of its own, a drive layer over a media path inside
// it and a Trash that is a plain folder. The constructor ties the context to the fixture's state,
// flags and sink, so a test steers the store code by changing those members and reads the outcome
// from them. The destructor empties the slot and closes its pool before it deletes the directory.
// Progress events land in one done/total record, although move events name the count "copied" and
// the rest name it "done". The SQL helpers open a connection per call, apart from the store's
// pool.
void RecordingSink::emit(std::string_view event, const Json& payload) {
  if (event == "velmara-move-progress") {
    events.push_back(
        {std::string(event), payload["copied"].get<std::uint64_t>(), payload["total"].get<std::uint64_t>()});
  } else {
    events.push_back(
        {std::string(event), payload["done"].get<std::uint64_t>(), payload["total"].get<std::uint64_t>()});
  }
}

namespace {
fs::path make_root() {
  std::string pattern = (fs::temp_directory_path() / "velmara-store-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so the buffer must be writable,
  // and it is the real path only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}
}  // namespace

// Members are built in the order the header declares them: root_ comes before drives and context,
// which both derive paths from it.
StoreTest::StoreTest()
    : root_(make_root()),
      drives(platform::DriveEnvironment{.media_roots = {{(root_ / "media").string(), 1}}}),
      context{state, root_ / "appdata", search_running, transfer_running, transfer_cancelled, &sink, drives,
              {}} {
  // The lambda reads trash_fails at each call, so a test can switch the failure on after
  // construction.
  context.trash = [this](const std::vector<fs::path>& files) -> Result<void> {
    if (trash_fails) return fail_text("the Trash is not available");
    fs::create_directories(root_ / "Trash");
    for (const auto& file : files) {
      // Only the file name is kept, so a second file of the same name would replace the first in
      // the Trash folder.
      fs::rename(file, root_ / "Trash" / file.filename());
      trashed.push_back(file);
    }
    return {};
  };
}

StoreTest::~StoreTest() {
  if (auto store = state.replace(std::nullopt)) close_and_wait(store->pool);
  // The error_code overloads keep a failed clean-up from throwing out of the destructor.
  std::error_code ec;
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

fs::path StoreTest::make_folder(const std::string& name) const {
  fs::path folder = root_ / name;
  fs::create_directories(folder);
  return folder;
}

void StoreTest::open_default_store() {
  auto opened = open_saved_data(context);
  ASSERT_TRUE(opened) << opened.error().message;
}

void StoreTest::add_rows(const fs::path& store_file, int count, int first) {
  sqlite::OpenOptions create;
  create.create = true;
  auto db = sqlite::Connection::open(store_file, create);
  ASSERT_TRUE(db) << db.error().message;
  db->set_busy_timeout(5000);
  // One transaction covers all rows: a failed assertion returns before COMMIT, so no partial set
  // is committed.
  ASSERT_TRUE(db->exec("BEGIN"));
  auto files = db->prepare(
      "INSERT INTO files (path, size, mtime_ns, dual_mono, fingerprint, fingerprint_version, "
      "audio_hash) VALUES (?1, 1000, 7, 0, randomblob(64), 3, randomblob(16))");
  auto levels =
      db->prepare("INSERT INTO levels (path, size, mtime_ns, data) VALUES (?1, 1000, 7, randomblob(32))");
  ASSERT_TRUE(files && levels);
  for (int i = first; i < first + count; ++i) {
    // The path depends on the index alone, so index 280 gives "/lib/100280.wav" in every store and
    // overlapping ranges yield shared rows.
    std::string path = "/lib/" + std::to_string(100000 + i) + ".wav";
    for (sqlite::Statement* stmt : {&*files, &*levels}) {
      ASSERT_TRUE(stmt->bind(1, path));
      auto done = stmt->run();
      ASSERT_TRUE(done) << done.error().message;
      stmt->reset();
    }
  }
  auto committed = db->exec("COMMIT");
  ASSERT_TRUE(committed) << committed.error().message;
}

namespace {
// Runs `sql` on `file` and hands its statement to `read`, with true when a row is ready.
template <class Read>
auto with_statement(const fs::path& file, const std::string& sql, Read read) {
  auto db = sqlite::Connection::open(file);
  if (!db) throw std::runtime_error("cannot open " + file.string());
  db->set_busy_timeout(5000);
  auto stmt = db->prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().message);
  auto row = stmt->step();
  // The value is read while the connection and statement are still alive. A failed step counts as
  // no row, so query_int gives -1 for it.
  return read(*stmt, row && *row);
}
}  // namespace

std::int64_t query_int(const fs::path& file, const std::string& sql) {
  return with_statement(file, sql, [](sqlite::Statement& stmt, bool row) -> std::int64_t {
    return row ? stmt.column_int(0) : -1;
  });
}

std::string query_text(const fs::path& file, const std::string& sql) {
  return with_statement(file, sql, [](sqlite::Statement& stmt, bool row) -> std::string {
    if (!row || stmt.is_null(0)) return "<null>";
    return stmt.column_text(0);
  });
}

void exec_sql(const fs::path& file, const std::string& sql) {
  sqlite::OpenOptions create;
  create.create = true;
  auto db = sqlite::Connection::open(file, create);
  ASSERT_TRUE(db) << db.error().message;
  db->set_busy_timeout(5000);
  auto done = db->exec(sql);
  ASSERT_TRUE(done) << done.error().message;
}

std::int64_t row_count(const fs::path& file, const std::string& table) {
  return query_int(file, "SELECT COUNT(*) FROM " + table);
}

}  // namespace velmara::store::testing

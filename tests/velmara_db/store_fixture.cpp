// Temporary folders, fake drives and Trash, and SQL helpers for the store tests.
#include "store_fixture.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "velmara_db/store_open.h"

namespace velmara::velmara_db::testing {

namespace fs = std::filesystem;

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
  // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and the pattern
  // then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}
}  // namespace

// The drives and the context are built from root_, so root_ has to be initialised before them;
// members follow their declaration order, not the order of this list.
StoreTest::StoreTest()
    : root_(make_root()),
      drives(platform::DriveEnvironment{.media_roots = {{(root_ / "media").string(), 1}}}),
      context{state, root_ / "appdata", search_running, transfer_running, transfer_cancelled, &sink, drives,
              {}} {
  context.trash = [this](const std::vector<fs::path>& files) -> Result<void> {
    // Read at call time, so a test can switch the failure on after construction; it returns before
    // anything is moved.
    if (trash_fails) return fail_text("the Trash is not available");
    fs::create_directories(root_ / "Trash");
    for (const auto& file : files) {
      // A file of the same name already in the Trash folder is replaced, while the trashed list
      // still records both original paths.
      fs::rename(file, root_ / "Trash" / file.filename());
      trashed.push_back(file);
    }
    return {};
  };
}

StoreTest::~StoreTest() {
  // Takes the store out of the shared state and waits for its pool to close, so no connection is
  // open when the files go.
  if (auto store = state.replace(std::nullopt)) close_and_wait(store->pool);
  std::error_code ec;
  // Gives the owner access to the root folder again in case a test took it away, since its entries
  // could not be removed without it. The error code keeps both calls from throwing out of the
  // destructor.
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

// Calls with ranges of first and count that do not overlap add distinct paths. With first 0 and
// count 2 they are /lib/100000.wav and /lib/100001.wav; the offset keeps the names equally long,
// so text order follows i below 900000.
void StoreTest::add_rows(const fs::path& store_file, int count, int first) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store_file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  // One transaction for all rows avoids a commit for each insert.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* files = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO files (path, size, mtime_ns, dual_mono, fingerprint, fingerprint_version, "
                     "audio_hash) VALUES (?1, 1000, 7, 0, randomblob(64), 3, randomblob(16))",
                     -1, &files, nullptr);
  sqlite3_stmt* levels = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO levels (path, size, mtime_ns, data) VALUES (?1, 1000, 7, randomblob(32))",
                     -1, &levels, nullptr);
  for (int i = first; i < first + count; ++i) {
    std::string path = "/lib/" + std::to_string(100000 + i) + ".wav";
    for (sqlite3_stmt* stmt : {files, levels}) {
      sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_reset(stmt);
    }
  }
  // Statements are finalized first because sqlite3_close refuses to close a connection that still
  // has some.
  sqlite3_finalize(files);
  sqlite3_finalize(levels);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

namespace {
// Steps the statement once and hands the result code to read, so only the first row is seen. What
// read returns must own its data, because the statement is finalized before the value reaches the
// caller.
template <class Read>
auto with_statement(const fs::path& file, const std::string& sql, Read read) {
  sqlite3* db = nullptr;
  // Without the create flag a missing file is an error instead of a new empty database.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file.string());
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the close.
    std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(message);
  }
  int rc = sqlite3_step(stmt);
  auto value = read(stmt, rc);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}
}  // namespace

// Gives -1 when there is no row; a NULL column reads as 0.
std::int64_t query_int(const fs::path& file, const std::string& sql) {
  return with_statement(file, sql, [](sqlite3_stmt* stmt, int rc) -> std::int64_t {
    return rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  });
}

std::string query_text(const fs::path& file, const std::string& sql) {
  return with_statement(file, sql, [](sqlite3_stmt* stmt, int rc) -> std::string {
    // No row and a NULL value give the same marker, which keeps both apart from an empty text.
    if (rc != SQLITE_ROW || sqlite3_column_type(stmt, 0) == SQLITE_NULL) return "<null>";
    return reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  });
}

void exec_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // The message is copied and everything released before the assertion, which returns from the
  // function when it fails.
  std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

std::int64_t row_count(const fs::path& file, const std::string& table) {
  return query_int(file, "SELECT COUNT(*) FROM " + table);
}

}  // namespace velmara::velmara_db::testing

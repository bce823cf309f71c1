// Store location, the migrate lock with its retry, and the slot updates of opening.
#include "store/store_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "text/trim.h"
#include "text/utf8.h"
#include "store/migrations.h"
#include "store/store_files.h"
#include "store/store_log.h"

namespace velmara::store {

namespace fs = std::filesystem;

namespace {

// The location file gives a folder, the folder gives a pool with its migrations applied, and the
// result goes to the slot in the context or to the caller. Both ways of opening pass through
// open_pool_and_migrate, which holds the "-migrate" lock until the migrations have ended.
// open_saved_data fills the slot, emptying it first when the open store's folder is gone; the
// start-up open leaves the slot alone and returns the store.
constexpr int kLockTries = 600;
// 600 tries with a 50 ms pause after each add up to the 30 s named in the timeout warning.
constexpr auto kLockPause = std::chrono::milliseconds(50);

bool is_existing_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Holds the whole-file lock of the "-migrate" file for the duration of opening and migrating.
class MigrateLock {
 public:
  // Locking is best effort: on any failure fd_ ends at -1 and the opening continues unlocked. An
  // open-file-description lock also conflicts between two opens inside one process, which a
  // classic fcntl lock would not.
  explicit MigrateLock(const fs::path& store_file) {
    fs::path lock_path = side_file(store_file, "-migrate");
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;  // no lock, no message
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
      // Zeroed start and length cover the whole file, and l_pid must be 0 for this kind of lock.
      struct flock request {};
      request.l_type = F_WRLCK;
      request.l_whence = SEEK_SET;
      if (::fcntl(fd_, F_OFD_SETLK, &request) == 0) return;
      if (errno != EAGAIN && errno != EACCES) {
        store_log().warn("velmara.sqlite: no lock file ({}), opening without one", std::strerror(errno));
        release();
        return;
      }
      std::this_thread::sleep_for(kLockPause);
    }
    store_log().warn("velmara.sqlite: another copy has held the lock for 30 s, opening anyway");
    release();
  }
  ~MigrateLock() { release(); }
  MigrateLock(const MigrateLock&) = delete;
  MigrateLock& operator=(const MigrateLock&) = delete;

 private:
  void release() {
    if (fd_ >= 0) {
      ::close(fd_);  // closing the description drops its OFD lock
      fd_ = -1;
    }
  }
  int fd_ = -1;
};

}  // namespace

// The folder comes back unchecked, so callers test it themselves; trimming keeps a trailing
// newline out of the name.
fs::path read_location_file(const StoreContext& context) {
  std::ifstream in(context.app_data_dir / kLocationFileName, std::ios::binary);
  if (!in) return context.app_data_dir;
  std::ostringstream content;
  content << in.rdbuf();
  if (!text::is_valid_utf8(content.view())) return context.app_data_dir;
  std::string_view folder = text::trim_unicode_space(content.view());
  if (folder.empty()) return context.app_data_dir;
  return fs::path(std::string(folder));
}

std::optional<std::string> folder_problem(const StoreContext& context, const fs::path& folder) {
  if (is_existing_directory(folder)) return std::nullopt;
  if (context.drives.drive_offline(folder.native())) {
    std::string name = "a drive";
    if (auto root = context.drives.drive_root(folder.native())) {
      fs::path last = fs::path(*root).lexically_normal();
      // A trailing slash leaves no file name: "/media/Music/" becomes "/media/Music" and gives
      // "Music". A root of "/" yields no name and keeps "a drive".
      if (!last.has_filename()) last = last.parent_path();
      if (!last.filename().empty() && last.filename() != "/") name = last.filename().string();
    }
    return fmt::format("Saved audio data is on \u201c{}\u201d, which isn't connected", name);
  }
  return fmt::format("Saved audio data folder not found: {}", folder.string());
}

void close_and_wait(const PoolHandle& pool) {
  if (pool) pool->close_and_wait();
}

Result<OpenStore> open_pool_and_migrate(const fs::path& store_file) {
  // Declared before the pool so that it is released last, after a failed migration has closed its
  // connections.
  MigrateLock lock(store_file);
  auto pool = sqlite::Pool::open(store_pool_options(store_file));
  if (!pool) return fail("could not open {}: {}", store_file.string(), pool.error().message);
  if (auto migrated = run_migrations(**pool); !migrated) {
    (*pool)->close_and_wait();
    return fail("could not migrate {}: {}", store_file.string(), migrated.error().message);
  }
  return OpenStore{store_file, std::move(*pool)};
}

Result<OpenStore> open_saved_data_in(const StoreContext& context) {
  fs::path folder = read_location_file(context);
  // Only the default folder is created. A chosen one that is missing may sit on an unplugged
  // drive, and creating it would start an empty store in the wrong place.
  if (paths_equal(folder, context.app_data_dir)) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("could not create {}: {}", folder.string(), ec.message());
  } else if (auto problem = folder_problem(context, folder)) {
    return fail_text(*problem);
  }
  return open_pool_and_migrate(folder / kStoreFileName);
}

Result<void> open_saved_data(const StoreContext& context) {
  auto current = context.state.snapshot();
  // An empty slot during a transfer means the store is out of use, and opening it now would touch
  // the file mid-transfer.
  if (context.transfer_running.load() && !current) {
    return fail_text("Saved audio data is being imported or exported");
  }
  if (current) {
    if (is_existing_directory(current->path.parent_path())) return {};
    // The store's folder went away (a drive removed, a folder deleted).
    if (auto old = context.state.replace(std::nullopt)) close_and_wait(old->pool);
  }
  auto opened = open_saved_data_in(context);
  if (opened) {
    store_log().info("velmara.sqlite: {}", opened->path.string());
    context.state.replace(std::move(*opened));
    return {};
  }
  store_log().warn("velmara.sqlite unavailable: {}", opened.error().message);
  if (auto problem = folder_problem(context, read_location_file(context))) return fail_text(*problem);
  return fail("Saved audio data unavailable: {}", opened.error().message);
}

Result<StartupStore> open_saved_data_at_startup(const StoreContext& context) {
  auto opened = open_saved_data_in(context);
  if (!opened) return tl::unexpected(opened.error());
  // The lambda gives its connection back before the failure branch below, where close_and_wait
  // would otherwise wait for a connection held by this very function.
  Result<std::int64_t> version = [&]() -> Result<std::int64_t> {
    auto connection = opened->pool->acquire();
    if (!connection) return tl::unexpected(connection.error());
    return schema_version(**connection);
  }();
  if (!version) {
    opened->pool->close_and_wait();
    return tl::unexpected(version.error());
  }
  return StartupStore{std::move(*opened), *version};
}

}  // namespace velmara::store

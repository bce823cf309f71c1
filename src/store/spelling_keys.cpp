// Settling the rows keyed by NFC text before keys followed the disk's spelling.
#include "store/spelling_keys.h"

#include <tbb/parallel_for.h>

#include <array>
#include <unordered_set>

#include "sqlite/connection.h"
#include "store/store_log.h"
#include "text/utf8.h"

namespace velmara::store {
namespace {

// Tables whose `path` column holds the keys. `settle_rows` pairs its prepared statements with them
// by position.
constexpr std::array<const char*, 3> kTables = {"files", "levels", "details"};

struct Unsettled {
  // Points into the caller's `keys`, which must stay unchanged until the rows are settled.
  const std::string* key = nullptr;
  std::string listed;  // the NFC form the store lists
  platform::DiskSpellings::Found sole = platform::DiskSpellings::Found::unknown;
};

// Reads the whole list into memory, so that keys can be matched against it without a query for
// each one.
Result<std::unordered_set<std::string>> listed_keys(sqlite::Connection& db) {
  auto stmt = db.prepare(fmt::format("SELECT path FROM {}", kUncheckedSpellings));
  if (!stmt) return tl::unexpected(stmt.error());
  std::unordered_set<std::string> listed;
  for (;;) {
    auto row = stmt->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    listed.insert(stmt->column_text(0));
  }
  return listed;
}

// Runs `stmt` with the texts bound in order.
Result<void> run_with(sqlite::Statement& stmt, std::initializer_list<std::string_view> texts) {
  // The statements are reused for one entry after another, and SQLite refuses to bind to a
  // statement that has been stepped and not reset.
  stmt.reset();
  int index = 1;
  for (std::string_view text : texts) {
    if (auto bound = stmt.bind(index++, text); !bound) return bound;
  }
  return stmt.run();
}

// Expects an open transaction: it neither begins nor ends one, and leaves the rollback after an
// error to its caller.
Result<SettledSpellings> settle_rows(sqlite::Connection& db, const std::vector<Unsettled>& found) {
  std::vector<sqlite::Statement> move, drop;
  for (const char* table : kTables) {
    // OR IGNORE skips a row whose new path is already taken instead of failing. The old row then
    // stays where it was, for the delete below to remove.
    auto moving = db.prepare(fmt::format("UPDATE OR IGNORE {} SET path = ?1 WHERE path = ?2", table));
    if (!moving) return tl::unexpected(moving.error());
    move.push_back(std::move(*moving));
    auto dropping = db.prepare(fmt::format("DELETE FROM {} WHERE path = ?1", table));
    if (!dropping) return tl::unexpected(dropping.error());
    drop.push_back(std::move(*dropping));
  }
  auto settled = db.prepare(fmt::format("DELETE FROM {} WHERE path = ?1", kUncheckedSpellings));
  if (!settled) return tl::unexpected(settled.error());
  SettledSpellings counts;
  for (const Unsettled& entry : found) {
    using Found = platform::DiskSpellings::Found;
    // Nothing is touched here, not even the list entry, so a later search can try this key again.
    if (entry.sole == Found::unknown) continue;
    // If the disk spells é as e plus a combining accent, the key differs from its listed composed
    // form and the rows move. If the disk uses the composed form itself, both texts are equal and
    // the rows stay.
    const bool moving = entry.sole == Found::yes && *entry.key != entry.listed;
    for (std::size_t t = 0; t < kTables.size(); ++t) {
      if (moving) {
        if (auto done = run_with(move[t], {*entry.key, entry.listed}); !done)
          return tl::unexpected(done.error());
      }
      // After a move only a row the key already had a newer one for is left: that one stands.
      if (entry.sole == Found::no || moving) {
        if (auto done = run_with(drop[t], {entry.listed}); !done) return tl::unexpected(done.error());
      }
    }
    // Leaves the list in the same transaction as the row changes, so an entry is struck off only
    // together with its settlement.
    if (auto done = run_with(*settled, {entry.listed}); !done) return tl::unexpected(done.error());
    (entry.sole == Found::no ? counts.forgotten : moving ? counts.moved : counts.kept) += 1;
  }
  return counts;
}

}  // namespace

// Matches keys and probes the disk before BEGIN, so the write transaction is not held open during
// slow folder reads.
Result<SettledSpellings> settle_spelling_keys(const PoolHandle& pool, const std::vector<std::string>& keys,
                                              platform::DiskSpellings& spellings) {
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  sqlite::Connection& db = **connection;
  auto listed = listed_keys(db);
  if (!listed) return tl::unexpected(listed.error());
  if (listed->empty()) return SettledSpellings{};
  std::vector<Unsettled> found;
  for (const std::string& key : keys) {
    // ASCII text is its own NFC form, so it has no second spelling to settle, and invalid UTF-8
    // has no NFC form to look up.
    if (text::is_ascii(key) || !text::is_valid_utf8(key)) continue;
    // `extract` takes the entry out of the set, so a second key with the same NFC form finds
    // nothing and the rows are not settled twice.
    auto entry = listed->extract(text::nfc(key));  // one file settles a listed key
    if (entry) found.push_back({&key, std::move(entry.value())});
  }
  if (found.empty()) return SettledSpellings{};
  // Each task writes only its own element, and `found` no longer grows, so the tasks need no lock
  // for it. `spellings` is shared by them and has to bear concurrent calls.
  tbb::parallel_for(std::size_t{0}, found.size(),
                    [&](std::size_t i) { found[i].sole = spellings.sole_spelling(*found[i].key); });

  if (auto begun = db.exec("BEGIN"); !begun) return tl::unexpected(begun.error());
  auto counts = settle_rows(db, found);
  if (!counts) {
    db.exec("ROLLBACK");
    return counts;
  }
  if (auto committed = db.exec("COMMIT"); !committed) {
    db.exec("ROLLBACK");
    return tl::unexpected(committed.error());
  }
  if (counts->moved + counts->forgotten > 0)
    store_log().info(
        "velmara.sqlite: saved data of {} files now under the disk's spelling, {} kept, {} forgotten (two "
        "files share the name's Unicode form)",
        counts->moved, counts->kept, counts->forgotten);
  return counts;
}

}  // namespace velmara::store

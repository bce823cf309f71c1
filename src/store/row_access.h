// Shared reads and writes of saved rows: placeholder lists for IN clauses and the statement
// reused from one IN list to the next, level outlines by
// file identity, the lookup index test, saving dual-mono verdicts and saving what the audio
// reads of a search measured. Every write is keyed by the file identity it was measured on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "sources/file_identity.h"
#include "store/store_pool.h"

namespace velmara::store {

inline constexpr std::size_t kPathsPerStatement = 500;
inline constexpr const char* kLookupIndexName = "files_saved";

using sources::FileIdentity;

struct DualMonoRow {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t dual_mono = 0;  // 0 no, 1 yes, 2 unable to check
};

// n texts "?", for joining with ", " inside "IN (" and ")".
std::vector<std::string> sql_placeholders(std::size_t n);
// The same, already joined: "?, ?, ?".
std::string joined_placeholders(std::size_t n);

// The statement of one walk over IN lists of at most kPathsPerStatement paths: the statement of
// a list of one length is prepared once and reset for every later list of that length, so only
// a shorter last list costs a second preparation. Valid while its connection is.
class InListStatement {
 public:
  using SqlOf = std::function<std::string(std::size_t paths)>;
  InListStatement(sqlite::Connection& connection, SqlOf sql_of)
      : connection_(connection), sql_of_(std::move(sql_of)) {}
  // The statement for `paths` parameters of the list, at its start with nothing bound; valid
  // until the next call.
  Result<sqlite::Statement*> for_paths(std::size_t paths);

 private:
  sqlite::Connection& connection_;
  SqlOf sql_of_;
  std::size_t paths_ = 0;  // of `statement_`; 0 before the first preparation
  sqlite::Statement statement_;
};

// path -> outline bytes, for the identities whose stored size and mtime still match.
Result<std::map<std::string, std::vector<std::uint8_t>>> load_level_outlines(
    const PoolHandle& pool, const std::vector<FileIdentity>& identities);

bool index_exists(const PoolHandle& pool);
// "files INDEXED BY files_saved" when the index exists, else "files".
std::string files_table_expr(const PoolHandle& pool);

// One transaction; a changed file loses its fingerprint, version and audio hash.
Result<void> save_dual_mono_results(const PoolHandle& pool, const std::vector<DualMonoRow>& rows);

// What the audio reads of a search produced since the last save.
struct SaveBatch {
  struct FingerprintRow {
    FileIdentity key;
    std::optional<std::vector<std::uint8_t>> blob;  // none: could not be fingerprinted (stored empty)
  };
  struct BytesRow {
    FileIdentity key;
    std::vector<std::uint8_t> bytes;  // empty: could not be decoded
  };
  std::vector<FingerprintRow> fingerprints;
  std::vector<DualMonoRow> dual_mono;
  std::vector<BytesRow> hashes;    // 16-byte audio hashes
  std::vector<BytesRow> outlines;  // level outline blobs
  bool empty() const {
    return fingerprints.empty() && dual_mono.empty() && hashes.empty() && outlines.empty();
  }
};

// Saves the batch in four steps, one transaction each, in this order: fingerprints (a changed
// file loses its verdict and hash), dual-mono verdicts, audio hashes, level outlines. A failed
// step is logged and rolled back; the next step still runs. Without a store (`pool` null) the
// batch is dropped. True when every step was saved.
bool save_levels_and_hashes(const SaveBatch& batch, const PoolHandle& pool, std::int64_t fingerprint_version);

}  // namespace velmara::store

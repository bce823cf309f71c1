// "Loading saved audio data": the present files in pages of 5,000, looked up 500 paths per
// statement through the covering index, each file reused only when everything one read would
// give is stored for its exact identity in the current formats; fingerprints fetched and decoded
// for the reused files of modes 0 and 1, their frames spilled to a scratch file beside the store
// when the whole search's would pass the memory budget. Writes nothing to the store.
#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "app/status.h"
#include "audio/content/upkeep_run.h"
#include "platform/scratch_file.h"
#include "store/row_access.h"

namespace velmara::content {
namespace {

constexpr std::size_t kPage = 5'000;
constexpr std::uint32_t kBandsFromRate = 48'101;

using ReuseEntry = SavedFacts;

// The identities of a page with one slot per distinct path: the row found for a path is the entry
// of every record with that path.
struct PagePaths {
  std::vector<const sources::FileIdentity*> identities;  // in page order
  std::vector<std::size_t> slot_of;                      // the slot of each identity's path
  std::size_t slots = 0;

  explicit PagePaths(std::vector<const sources::FileIdentity*> page) : identities(std::move(page)) {
    std::unordered_map<std::string_view, std::size_t> slot_by_path;
    slot_by_path.reserve(identities.size());
    slot_of.reserve(identities.size());
    for (const sources::FileIdentity* identity : identities)
      slot_of.push_back(slot_by_path.try_emplace(identity->path, slot_by_path.size()).first->second);
    slots = slot_by_path.size();
  }
};

// Entries by path slot; none where no row matched.
using Entries = std::vector<std::optional<ReuseEntry>>;
// Saved fingerprint blobs by path: none for an empty one.
using Blobs = fingerprint::SavedBlobs;

std::string_view loading_label(UpkeepMode mode) {
  switch (mode) {
    case UpkeepMode::Fingerprints:
    case UpkeepMode::FingerprintsAndHashes:
      return "Loading saved fingerprints";
    case UpkeepMode::Hashes:
      return "Loading saved audio checksums";
    case UpkeepMode::Outlines:
    case UpkeepMode::OutlinesWithBands:
      break;
  }
  return "Checking saved audio data";
}

bool loads_fingerprints(UpkeepMode mode) {
  return mode == UpkeepMode::Fingerprints || mode == UpkeepMode::FingerprintsAndHashes;
}
bool hands_back_hashes(UpkeepMode mode) {
  return mode == UpkeepMode::FingerprintsAndHashes || mode == UpkeepMode::Hashes;
}

// Runs the statements over the page's identities in batches of 500, binding `version` first,
// and gives each row whose size and time match the batch's identity with its path to
// `take(row, slot)`, with the slot of that path.
template <class Take>
Result<void> for_each_matching_row(store::InListStatement& statements, const PagePaths& page, Take take) {
  const auto& identities = page.identities;
  // Path -> the page position of the batch's first identity with that path.
  std::unordered_map<std::string_view, std::size_t> batch;
  batch.reserve(store::kPathsPerStatement);
  for (std::size_t start = 0; start < identities.size(); start += store::kPathsPerStatement) {
    const std::size_t count = std::min(store::kPathsPerStatement, identities.size() - start);
    auto prepared = statements.for_paths(count);
    if (!prepared) return tl::unexpected(prepared.error());
    sqlite::Statement& stmt = **prepared;
    if (auto bound = stmt.bind(1, kFingerprintVersion); !bound) return bound;
    batch.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const sources::FileIdentity* identity = identities[start + i];
      batch.emplace(identity->path, start + i);
      if (auto bound = stmt.bind(static_cast<int>(i + 2), identity->path); !bound) return bound;
    }
    for (;;) {
      auto row = stmt.step();
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      auto found = batch.find(stmt.column_text_view(0));
      if (found == batch.end()) continue;
      const sources::FileIdentity& identity = *identities[found->second];
      if (stmt.column_int(1) != identity.size || stmt.column_int(2) != identity.mtime_ns) continue;
      take(stmt, page.slot_of[found->second]);
    }
  }
  return {};
}

// The stage's statements on one connection, prepared at the first page that needs them and
// reused by every later page. A connection that could not be had is asked for again at the
// next page.
class SavedDataReader {
 public:
  explicit SavedDataReader(store::PoolHandle pool) : pool_(std::move(pool)) {}

  Result<store::InListStatement*> lookup() {
    if (lookup_) return &*lookup_;
    std::string table = store::index_exists(pool_)
                            ? fmt::format("files AS f INDEXED BY {}", store::kLookupIndexName)
                            : std::string("files AS f");
    auto connection = this->connection();
    if (!connection) return tl::unexpected(connection.error());
    return &lookup_.emplace(**connection, [table = std::move(table)](std::size_t count) {
      return fmt::format(
          "SELECT f.path, f.size, f.mtime_ns, f.audio_hash, f.dual_mono IS NOT NULL, f.fingerprint_version = "
          "?,\n"
          "                    l.size, l.mtime_ns, (length(l.data) = 0 OR substr(l.data, 1, 1) >= x'03')\n"
          "             FROM {} LEFT JOIN levels AS l ON l.path = f.path\n"
          "             WHERE f.path IN ({})",
          table, store::joined_placeholders(count));
    });
  }

  Result<store::InListStatement*> fingerprints() {
    if (fingerprints_) return &*fingerprints_;
    auto connection = this->connection();
    if (!connection) return tl::unexpected(connection.error());
    return &fingerprints_.emplace(**connection, [](std::size_t count) {
      return fmt::format(
          "SELECT path, size, mtime_ns, fingerprint FROM files\n"
          "             WHERE fingerprint IS NOT NULL AND fingerprint_version = ? AND path IN ({})",
          store::joined_placeholders(count));
    });
  }

 private:
  Result<sqlite::Connection*> connection() {
    if (!connection_) {
      auto acquired = pool_->acquire();
      if (!acquired) return tl::unexpected(acquired.error());
      connection_.emplace(std::move(*acquired));
    }
    return &**connection_;
  }

  store::PoolHandle pool_;
  std::optional<sqlite::PooledConnection> connection_;
  // After the connection, so that they are finalised before it goes back.
  std::optional<store::InListStatement> lookup_;
  std::optional<store::InListStatement> fingerprints_;
};

Result<Entries> look_up(SavedDataReader& reader, const PagePaths& page) {
  auto statements = reader.lookup();
  if (!statements) return tl::unexpected(statements.error());
  Entries entries(page.slots);
  auto looked_up =
      for_each_matching_row(**statements, page, [&entries](sqlite::Statement& row, std::size_t slot) {
        ReuseEntry entry;
        if (!row.is_null(3)) {
          entry.hash_stored = true;
          const auto bytes = row.column_blob_view(3);
          if (bytes.size() == std::tuple_size_v<fingerprint::AudioHashValue>) {
            entry.hash.emplace();
            std::copy(bytes.begin(), bytes.end(), entry.hash->begin());
          }
        }
        entry.dual_mono_known = row.column_int(4) != 0;
        entry.fingerprint_current = !row.is_null(5) && row.column_int(5) != 0;
        entry.outline_current = !row.is_null(6) && row.column_int(6) == row.column_int(1) &&
                                row.column_int(7) == row.column_int(2);
        entry.outline_has_bands = entry.outline_current && !row.is_null(8) && row.column_int(8) != 0;
        entries[slot] = entry;
      });
  if (!looked_up) return tl::unexpected(looked_up.error());
  return entries;
}

Result<Blobs> fetch_fingerprints(SavedDataReader& reader, const PagePaths& page) {
  auto statements = reader.fingerprints();
  if (!statements) return tl::unexpected(statements.error());
  Blobs blobs;
  auto fetched = for_each_matching_row(**statements, page, [&blobs](sqlite::Statement& row, std::size_t) {
    std::vector<std::uint8_t> blob = row.column_blob(3);
    if (blob.empty())
      blobs.insert_or_assign(row.column_text(0), std::nullopt);
    else
      blobs.insert_or_assign(row.column_text(0), std::move(blob));
  });
  if (!fetched) return tl::unexpected(fetched.error());
  return blobs;
}

// The first reason, in the order of the rules, that the file must be read; none when reused.
bool must_read(const ReuseEntry* entry, const sources::FileRecord& record, UpkeepMode mode) {
  if (entry == nullptr || !entry->hash_stored) return true;
  if (record.channels >= 2 && !entry->dual_mono_known) return true;
  if (!entry->outline_current) return true;
  if (mode == UpkeepMode::OutlinesWithBands && record.samplerate >= kBandsFromRate &&
      !entry->outline_has_bands)
    return true;
  const bool needs_current_fingerprint =
      mode == UpkeepMode::Hashes || mode == UpkeepMode::Outlines || mode == UpkeepMode::OutlinesWithBands;
  return needs_current_fingerprint && !entry->fingerprint_current;
}

// Fetches and decodes the page's fingerprints; a fetch failure sends them all to the read list.
// A saved blob that is not empty yet gives no usable fingerprint is read again.
void load_fingerprints(UpkeepRun& run, SavedDataReader& reader, const std::vector<std::size_t>& to_load,
                       fingerprint::SpillPlan& spill) {
  std::vector<const sources::FileIdentity*> identities;
  std::vector<std::string> paths;
  identities.reserve(to_load.size());
  paths.reserve(to_load.size());
  for (std::size_t i : to_load) {
    identities.push_back(&*run.result.identities[i]);
    paths.push_back(identities.back()->path);
  }
  auto blobs = fetch_fingerprints(reader, PagePaths(std::move(identities)));
  if (!blobs) {
    upkeep_log().warn("Fingerprint lookup failed: {}", blobs.error().message);
    run.read_list.insert(run.read_list.end(), to_load.begin(), to_load.end());
    return;
  }
  std::vector<std::size_t> requested(to_load.size());
  std::iota(requested.begin(), requested.end(), std::size_t{0});
  auto decoded = std::make_shared<const fingerprint::DecodedFingerprints>(
      fingerprint::decode_fingerprints(paths, requested, *blobs, run.weak_bits, &spill));
  for (std::size_t k = 0; k < to_load.size(); ++k) {
    std::optional<LoadedFingerprint> loaded;
    switch (decoded->state(k)) {
      case fingerprint::SavedFingerprint::no_saved_row:
        run.read_list.push_back(to_load[k]);
        break;
      case fingerprint::SavedFingerprint::unusable: {
        const auto blob = blobs->find(paths[k]);
        const bool known_unusable = blob != blobs->end() && !blob->second;
        if (known_unusable) {
          ++run.result.counts.reused;
          loaded = LoadedFingerprint{nullptr, 0, run.weak_bits, nullptr};
        } else {
          run.read_list.push_back(to_load[k]);
        }
        break;
      }
      case fingerprint::SavedFingerprint::decoded:
        ++run.result.counts.reused;
        loaded = LoadedFingerprint{decoded, static_cast<std::uint32_t>(k), run.weak_bits, nullptr};
        break;
    }
    if (auto learned = run.learned.find(paths[k]); learned != run.learned.end()) {
      if (loaded)
        learned->second.fingerprint = std::move(loaded);
      else
        run.learned.erase(learned);  // read again: its rows change
    }
  }
  run.result.fingerprints.add_loaded(std::move(decoded), to_load);
}

// Reuses the fingerprint the last search loaded for the file when it was cut to the same weak
// bits; false when it must be fetched.
bool reuse_known_fingerprint(UpkeepRun& run, std::size_t i, const KnownFile& known) {
  if (!known.fingerprint || known.fingerprint->weak_bits != run.weak_bits) return false;
  ++run.result.counts.reused;
  if (known.fingerprint->set)
    run.result.fingerprints.set_loaded(i, known.fingerprint->set, known.fingerprint->entry);
  else if (known.fingerprint->computed)
    run.result.fingerprints.set_computed(i, known.fingerprint->computed);
  return true;
}

}  // namespace

Result<void> load_saved_audio_data(UpkeepRun& run) {
  const UpkeepRequest& request = run.request;
  const UpkeepMode mode = request.mode;
  std::vector<std::size_t> present;
  for (std::size_t i = 0; i < run.record_count(); ++i) {
    if (run.result.identities[i]) present.push_back(i);
  }
  app::set_status_stage(request.events, "Loading saved audio data");
  const std::string_view label = loading_label(mode);
  const std::size_t total = present.size();
  SavedDataReader reader(run.store);
  fingerprint::SpillPlan spill(total, fingerprint::default_spill_budget(),
                               platform::scratch_folders(request.store.app_data_dir));
  for (std::size_t start = 0; start < total; start += kPage) {
    if (run.cancelled()) return fail_aborted();
    const std::size_t end = std::min(total, start + kPage);
    const std::span<const std::size_t> page(present.data() + start, end - start);
    std::vector<const sources::FileIdentity*> identities;
    identities.reserve(page.size());
    for (std::size_t i : page) identities.push_back(&*run.result.identities[i]);
    // Files the last search found complete, unchanged since, need no statement; the rest of the
    // page is looked up.
    std::vector<const KnownFile*> known(page.size(), nullptr);
    std::vector<const sources::FileIdentity*> unknown;
    std::vector<std::size_t> unknown_at(page.size(), 0);  // k -> position among `unknown`
    unknown.reserve(identities.size());
    for (std::size_t k = 0; k < page.size(); ++k) {
      known[k] = run.known_file(*identities[k]);
      if (known[k] != nullptr) continue;
      unknown_at[k] = unknown.size();
      unknown.push_back(identities[k]);
    }
    const PagePaths paths(std::move(unknown));
    Entries entries(paths.slots);
    if (run.store && !paths.identities.empty()) {
      auto looked_up = look_up(reader, paths);
      if (looked_up)
        entries = std::move(*looked_up);
      else
        upkeep_log().warn("Saved data lookup failed: {}", looked_up.error().message);
    }
    std::vector<std::size_t> to_load;
    for (std::size_t k = 0; k < page.size(); ++k) {
      const std::size_t i = page[k];
      const ReuseEntry* entry = nullptr;
      if (known[k] != nullptr) {
        entry = &known[k]->facts;
      } else if (const auto& found = entries[paths.slot_of[unknown_at[k]]]) {
        entry = &*found;
      }
      if (must_read(entry, run.record(i), mode)) {
        run.read_list.push_back(i);
        run.learned.erase(identities[k]->path);  // a record of the same path found it complete
        continue;
      }
      const sources::FileIdentity& identity = *identities[k];
      KnownFile& learned = run.learned[identity.path];
      learned.size = identity.size;
      learned.mtime_ns = identity.mtime_ns;
      learned.facts = *entry;
      if (known[k] != nullptr && known[k]->fingerprint) learned.fingerprint = known[k]->fingerprint;
      if (hands_back_hashes(mode) && entry->hash) run.result.audio_hashes[i] = *entry->hash;
      if (!loads_fingerprints(mode))
        ++run.result.counts.reused;
      else if (known[k] == nullptr || !reuse_known_fingerprint(run, i, *known[k]))
        to_load.push_back(i);
    }
    if (!to_load.empty()) load_fingerprints(run, reader, to_load, spill);
    const std::string message = fmt::format("{}: {} of {}", label, end, total);
    app::emit_status(request.events, request.stage,
                     static_cast<unsigned>(end * 2 / std::max<std::size_t>(total, 1)), message);
    app::report_search_progress(request.events, request.stage,
                                static_cast<unsigned>(end * 100 / std::max<std::size_t>(total, 1)), message);
  }
  if (const auto error = spill.error())
    upkeep_log().warn("{}: saved fingerprints kept in memory: {}", request.stage, error->message);
  if (const uint64_t spilled = spill.spilled_bytes(); spilled != 0)
    upkeep_log().info("{}: {:.0f} MiB of saved fingerprints spilled to a scratch file", request.stage,
                      static_cast<double>(spilled) / 1048576.0);
  upkeep_log().info("{}: saved data looked up, {} reused, {} to read ({:.1f} s since start)", request.stage,
                    run.result.counts.reused, run.read_list.size(), run.seconds_since(run.started));
  return {};
}

}  // namespace velmara::content

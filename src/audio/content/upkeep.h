// The saved-data upkeep of one audio search: brings velmara.sqlite up to date for the search's
// records and hands back what the search needs. A file whose path, size and modification time
// are unchanged is never read again while its saved data is complete and current; a file on an
// unplugged volume, or one whose state is unknown, never loses its saved data.
//
//   "Checking files" -> "Preparing saved audio data" (once per store) -> "Checking for moved files"
//     -> "Loading saved audio data" -> "Reading audio" -> UpkeepResult
//
// The two middle stages run only with a store open. Saved data is reused whenever a store is
// open, whatever the search's `fetch_waveforms` says. A cancel ends the run with "Aborted";
// what was committed before stays, and a cancel while the index is built or moves are applied
// commits nothing of that stage.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/content/fingerprint_jobs.h"
#include "audio/content/search_memory.h"
#include "core/event_sink.h"
#include "core/result.h"
#include "fingerprint/acoustic_fingerprint.h"
#include "fingerprint/audio_hash.h"
#include "fingerprint/fingerprint_blob.h"
#include "platform/disk_spellings.h"
#include "preferences/settings.h"
#include "sources/database.h"
#include "sources/file_identity.h"
#include "sources/file_record.h"
#include "store/store_context.h"

namespace velmara::content {

// What the search run asks for; the values are the stored mode numbers.
enum class UpkeepMode : std::uint8_t {
  Fingerprints = 0,           // Similarity, type Similar
  FingerprintsAndHashes = 1,  // Similarity, type Exact with subset search, or Subset
  Hashes = 2,                 // Similarity, type Exact
  Outlines = 3,               // Dual Mono Search, Silent Files
  OutlinesWithBands = 4,      // Downsample
};

// The only fingerprint version read or written.
inline constexpr std::int64_t kFingerprintVersion = fingerprint::kFingerprintVersion;

// A Similar search whose threshold leaves more than 5 % of bits to differ (a bit error rate limit
// above 0.05), which keeps weak bits and flips them. Compared in percent, so that a threshold of
// 95 % leaves exactly 5 %.
bool wide_similar_search(const preferences::Preferences& prefs);

// The weak bits per frame kept in every fingerprint handed back: 8 (careful) or 3 for a wide
// Similar search, else 0.
std::size_t weak_bit_count(const preferences::Preferences& prefs);

// One optional fingerprint per record. Loaded ones stay packed in their decoder's blocks and
// computed ones are kept whole, so the index reads every fingerprint in place.
class RecordFingerprints {
 public:
  explicit RecordFingerprints(std::size_t records = 0) : slots_(records) {}

  std::size_t size() const { return slots_.size(); }
  bool has(std::size_t record) const { return slots_[record].kind != Slot::Kind::none; }
  // Valid until the next change of this object.
  std::optional<fingerprint::FingerprintView> view(std::size_t record) const;

  // Shares the decoded set; entries[k] of the set belongs to records[k] when its state is decoded.
  void add_loaded(std::shared_ptr<const fingerprint::DecodedFingerprints> set,
                  std::span<const std::size_t> records);
  // Entry `entry` of a shared decoded set, whose state is decoded, for one record.
  void set_loaded(std::size_t record, std::shared_ptr<const fingerprint::DecodedFingerprints> set,
                  std::uint32_t entry);
  void set_computed(std::size_t record, std::shared_ptr<const fingerprint::Fingerprint> fingerprint);

 private:
  struct Slot {
    enum class Kind : std::uint8_t { none, loaded, computed };
    Kind kind = Kind::none;
    std::uint32_t source = 0;  // index into loaded_ or computed_
    std::uint32_t entry = 0;   // entry of a loaded set
  };
  std::uint32_t source_of(std::shared_ptr<const fingerprint::DecodedFingerprints> set);

  std::vector<Slot> slots_;
  std::vector<std::shared_ptr<const fingerprint::DecodedFingerprints>> loaded_;
  std::unordered_map<const fingerprint::DecodedFingerprints*, std::uint32_t> source_by_set_;
  std::vector<std::shared_ptr<const fingerprint::Fingerprint>> computed_;
};

struct UpkeepCounts {
  std::uint64_t not_found = 0;
  std::uint64_t reused = 0;
  std::uint64_t computed = 0;
  std::uint64_t unusable = 0;
};

// One slot per record in every list.
struct UpkeepResult {
  std::vector<std::optional<sources::FileIdentity>> identities;          // empty: not found
  RecordFingerprints fingerprints;                                       // modes 0 and 1
  std::vector<std::optional<fingerprint::AudioHashValue>> audio_hashes;  // modes 1 and 2
  // Only without a store (else empty lists: the search reads them from the store by identity).
  std::vector<std::optional<std::uint8_t>> dual_mono;  // 0 no, 1 yes, 2 unable to check
  std::vector<std::optional<std::vector<std::uint8_t>>> outlines;
  UpkeepCounts counts;
};

// Runs the per-file jobs over the paths, sending every outcome and closing the queue; the outcome
// of a usable fingerprint carries its blob (BlobEncoding::in_workers).
using FingerprintJobRunner =
    std::function<void(std::vector<std::filesystem::path>, std::shared_ptr<const std::atomic<bool>>,
                       std::shared_ptr<FingerprintQueue>)>;

struct UpkeepRequest {
  std::span<const sources::FileRecord* const> records;
  std::string_view stage;  // the caller's stage name: status events and log lines
  UpkeepMode mode = UpkeepMode::Fingerprints;
  const preferences::Preferences& prefs;
  sources::CancelFlag cancel;
  core::EventSink& events;
  const store::StoreContext& store;  // its slot gives the pool, its drive layer the file checks
  FingerprintJobRunner run_jobs;     // empty: run_fingerprint_jobs (tests give scripted outcomes)
  // What the last search learned: used where it still stands, replaced by what this run learns.
  // Null: everything is looked up in the store.
  SearchMemory* memory = nullptr;
  // The listings the file check shares with the search's other roads; null: its own.
  std::shared_ptr<platform::DiskSpellings> spellings = nullptr;
  // Identities the caller measured moments ago, by record id: the file check takes a record's
  // entry instead of measuring the file again. Empty: every file is measured.
  std::span<const std::optional<sources::FileIdentity>> measured = {};
};

inline constexpr std::string_view kNotFoundText =
    "None of the {} files in this database could be found, so their audio couldn't be compared.\n\n"
    "Is the drive that holds them connected?";

// The result, "Aborted" (kind aborted) after a cancel, or the not-found text (kind not_found)
// when no record's file was found. Store failures are logged and cost only reuse.
Result<UpkeepResult> refresh_saved_audio_data(const UpkeepRequest& request);

}  // namespace velmara::content

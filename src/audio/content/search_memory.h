// What the last audio search learned, kept for the next one: per file (by its identity) the saved
// data that the store was found to hold complete or was given whole by the search's own saves,
// the fingerprint loaded or computed for it, and the groups that the last comparison gave for its
// fingerprints. The files stand for the store only while the store is the same pool with no
// commit through it since they were taken (a commit of this process, whoever made it, drops
// them); a file stands only while its path, size and modification time are unchanged, and the
// groups only for the very same fingerprints and settings. Whatever does not stand is looked up,
// loaded or compared again, and what a search learns replaces what the one before kept, so the
// memory holds one search's files at most.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/content/audio_content_search.h"
#include "fingerprint/audio_hash.h"
#include "fingerprint/fingerprint_blob.h"
#include "sources/file_identity.h"
#include "sqlite/pool.h"

namespace velmara::content {

// What the store holds for one file, as the reuse rules read it.
struct SavedFacts {
  bool hash_stored = false;                         // files.audio_hash is not NULL
  std::optional<fingerprint::AudioHashValue> hash;  // the stored hash when it is 16 bytes long
  bool dual_mono_known = false;
  bool fingerprint_current = false;
  bool outline_current = false;
  bool outline_has_bands = false;
};

// The saved fingerprint of one file as a search had it: an entry of a shared decoded set, the
// fingerprint the search computed and saved, or neither when the store holds it as unusable.
struct LoadedFingerprint {
  std::shared_ptr<const fingerprint::DecodedFingerprints> set;
  std::uint32_t entry = 0;
  std::size_t weak_bits = 0;  // the weak bits per frame it was cut to
  std::shared_ptr<const fingerprint::Fingerprint> computed;
};

struct KnownFile {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  SavedFacts facts;
  std::optional<LoadedFingerprint> fingerprint;  // none: not loaded
};

// The files of one search, by path, with the store they stand for.
struct KnownFiles {
  std::weak_ptr<sqlite::Pool> store;
  std::uint64_t commits = 0;  // the store's commit count when the files were known
  std::unordered_map<std::string, KnownFile> by_path;
};

// What a comparison is keyed by: its inputs and settings folded into one 128-bit digest.
struct ComparisonKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const ComparisonKey&) const = default;
};

class SearchMemory {
 public:
  SearchMemory() = default;
  SearchMemory(const SearchMemory&) = delete;
  SearchMemory& operator=(const SearchMemory&) = delete;

  // The files kept for `store` when it still stands for them (the same pool, no commit since);
  // otherwise an empty set. The memory lets go of them either way.
  KnownFiles take_files(const sqlite::PoolHandle& store);
  // Keeps `files` for the next search, as of the store's commit count now.
  void keep_files(const sqlite::PoolHandle& store, std::unordered_map<std::string, KnownFile> files);

  // The groups kept under `key`, or none.
  std::optional<std::vector<AudioGroup>> comparison(const ComparisonKey& key) const;
  void keep_comparison(const ComparisonKey& key, std::vector<AudioGroup> groups);

 private:
  mutable std::mutex mutex_;
  KnownFiles files_;
  std::optional<ComparisonKey> compared_;
  std::vector<AudioGroup> groups_;
};

// audio_content_search over the fingerprints of the files `identities` name (position i is
// record i), or the groups the last comparison gave when it had the same files, fingerprints and
// options; what is compared is kept for the next search. Without a memory it only compares.
std::vector<AudioGroup> remembered_audio_content_search(
    std::span<const std::optional<fingerprint::FingerprintView>> fingerprints,
    std::span<const std::optional<sources::FileIdentity>> identities, const ContentSearchOptions& options,
    core::EventSink& events, const std::atomic<bool>& cancel, SearchMemory* memory);

}  // namespace velmara::content

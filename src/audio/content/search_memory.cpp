// The memory's two slots under one lock; taking the files empties their slot.
#include "audio/content/search_memory.h"

#include <xxhash.h>

#include <bit>

namespace velmara::content {

// Remembers two things between searches: the known files of a store, and the groups of the last
// completed comparison with the key of its input. Known files are handed out once and only if the
// store check on their handle and commit count passes, while the groups are copied out and stay.
// remembered_audio_content_search hashes its input into a key, returns the kept groups on a match,
// and otherwise runs the search and keeps its result. A mutex guards both slots, but is not held
// while a search runs.
KnownFiles SearchMemory::take_files(const sqlite::PoolHandle& store) {
  std::lock_guard lock(mutex_);
  KnownFiles files = std::move(files_);
  files_ = {};
  if (!sqlite::still_stands_for(files.store, files.commits, store)) return {};
  return files;
}

void SearchMemory::keep_files(const sqlite::PoolHandle& store,
                              std::unordered_map<std::string, KnownFile> files) {
  if (store == nullptr) return;
  // The commit count is recorded with the files so that take_files can check it against the store
  // later.
  KnownFiles kept{store, store->commit_count(), std::move(files)};
  std::lock_guard lock(mutex_);
  files_ = std::move(kept);
}

std::optional<std::vector<AudioGroup>> SearchMemory::comparison(const ComparisonKey& key) const {
  std::lock_guard lock(mutex_);
  // There is one slot, so any other key is a miss, and keeping a new comparison replaces the old
  // one.
  if (!compared_ || !(*compared_ == key)) return std::nullopt;
  return groups_;
}

void SearchMemory::keep_comparison(const ComparisonKey& key, std::vector<AudioGroup> groups) {
  std::lock_guard lock(mutex_);
  compared_ = key;
  groups_ = std::move(groups);
}

namespace {

// Streams values into one 128-bit XXH3 hash. It owns the state, so a copy would free it twice.
class KeyHasher {
 public:
  KeyHasher() : state_(XXH3_createState()) { XXH3_128bits_reset(state_); }
  ~KeyHasher() { XXH3_freeState(state_); }
  KeyHasher(const KeyHasher&) = delete;
  KeyHasher& operator=(const KeyHasher&) = delete;

  template <class T>
  void add(const T& value) {
    // Hashes the raw bytes of the value, so a type with padding or pointers does not belong here:
    // equal values could hash differently.
    static_assert(std::is_trivially_copyable_v<T>);
    XXH3_128bits_update(state_, &value, sizeof value);
  }
  void add_text(std::string_view text) {
    // The length goes first so that adjacent fields cannot run together: "ab" then "c" differs
    // from "a" then "bc".
    add(text.size());
    XXH3_128bits_update(state_, text.data(), text.size());
  }
  ComparisonKey key() const {
    const XXH128_hash_t hash = XXH3_128bits_digest(state_);
    return {hash.high64, hash.low64};
  }

 private:
  XXH3_state_t* state_;
};

// A fingerprint is a function of its file's bytes, so the file's identity and the weak bits it
// was cut to stand for it.
ComparisonKey comparison_key(std::span<const std::optional<fingerprint::FingerprintView>> fingerprints,
                             std::span<const std::optional<sources::FileIdentity>> identities,
                             const ContentSearchOptions& options) {
  // Everything that can change the groups must be added here, or a search could get the answer to
  // a different one.
  KeyHasher hasher;
  hasher.add(std::bit_cast<std::uint64_t>(options.ber_limit));
  hasher.add(options.flips);
  hasher.add(options.subset);
  hasher.add(options.hashes.has_value());
  hasher.add(fingerprints.size());
  for (std::size_t i = 0; i < fingerprints.size(); ++i) {
    const bool present = fingerprints[i].has_value();
    // Absent entries are hashed too, so the same files at other positions give another key.
    hasher.add(present);
    if (!present) continue;
    // Relies on the caller having checked that every present fingerprint has an identity.
    const sources::FileIdentity& identity = *identities[i];
    hasher.add_text(identity.path);
    hasher.add(identity.size);
    hasher.add(identity.mtime_ns);
    hasher.add(fingerprints[i]->weak_per_frame);
    hasher.add(fingerprints[i]->frame_count());
    if (options.hashes && i < options.hashes->size()) {
      const auto& hash = (*options.hashes)[i];
      hasher.add(hash.has_value());
      if (hash) hasher.add(*hash);
    }
  }
  return hasher.key();
}

}  // namespace

std::vector<AudioGroup> remembered_audio_content_search(
    std::span<const std::optional<fingerprint::FingerprintView>> fingerprints,
    std::span<const std::optional<sources::FileIdentity>> identities, const ContentSearchOptions& options,
    core::EventSink& events, const std::atomic<bool>& cancel, SearchMemory* memory) {
  bool keyed = memory != nullptr && identities.size() == fingerprints.size();
  // Stops at the first fingerprint without an identity; such input has no key and is searched
  // without the memory.
  for (std::size_t i = 0; keyed && i < fingerprints.size(); ++i) keyed = !fingerprints[i] || identities[i];
  if (!keyed) return audio_content_search(fingerprints, options, events, cancel);
  const ComparisonKey key = comparison_key(fingerprints, identities, options);
  if (auto groups = memory->comparison(key)) {
    // A remembered answer still reports progress as complete.
    similarity_progress(events, 1, 1);
    return std::move(*groups);
  }
  std::vector<AudioGroup> groups = audio_content_search(fingerprints, options, events, cancel);
  // A cancelled search may have stopped early, so its groups are not kept as the answer for this
  // key.
  if (!cancel.load()) memory->keep_comparison(key, groups);
  return groups;
}

}  // namespace velmara::content

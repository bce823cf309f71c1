// FileRecord and Algorithm: one record per audio file of a source, with the few columns every
// search needs, the reasons (Algorithm values) it is in the results and the further column
// values the chosen searches compare. Plain values: copying a record copies every field (the
// column names its map shares with the other records of its read are immutable and shared).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmara::sources {

// Why a record is in the results. The numbers are fixed: the page receives the names and the
// result order depends on the numbers.
enum class Algorithm : std::uint8_t {
  Basic = 0,
  SimilarFilename = 1,
  SimilarAudio = 2,
  Waveforms = 3,
  Subset = 4,
  Compare = 5,
  Tags = 6,
  FileTags = 7,
  InvalidPath = 8,
  Duration = 9,
  LongDuration = 10,
  Offline = 11,
  OfflineCopy = 12,
  OfflineFile = 13,
  Replace = 14,
  DualMono = 15,
  Silent = 16,
  TrimSilence = 17,
  Downsample = 18,
  Keep = 19,
};
inline constexpr std::size_t kAlgorithmCount = 20;

// The value's JSON text ("OfflineFile").
std::string_view algorithm_name(Algorithm algorithm);
std::optional<Algorithm> algorithm_from_name(std::string_view name);

// A set of Algorithm values, each at most once; iterates in ascending value order.
class AlgorithmSet {
 public:
  AlgorithmSet() = default;
  AlgorithmSet(std::initializer_list<Algorithm> values) {
    for (Algorithm value : values) insert(value);
  }

  void insert(Algorithm value) { bits_ |= bit(value); }
  void erase(Algorithm value) { bits_ &= ~bit(value); }
  bool contains(Algorithm value) const { return (bits_ & bit(value)) != 0; }
  bool empty() const { return bits_ == 0; }
  std::size_t size() const { return static_cast<std::size_t>(__builtin_popcount(bits_)); }
  void clear() { bits_ = 0; }
  std::vector<Algorithm> values() const;
  bool operator==(const AlgorithmSet&) const = default;

 private:
  static std::uint32_t bit(Algorithm value) { return std::uint32_t{1} << static_cast<unsigned>(value); }
  std::uint32_t bits_ = 0;
};

// The distinct column names that the maps of one read share: an entry under one of them holds
// its position in the list instead of the name.
using ColumnNames = std::vector<std::string>;

// Column name to text; a second set under the same name replaces the value. Small by nature
// (the match and rule columns plus a few computed "__velmara_" entries), so every entry lies in
// one buffer, one allocation per record: the name's position in the shared names (or the name
// itself for a name they lack), then the value, each size a variable-length number. Views it
// gives stay valid until the map next changes.
class ColumnMap {
 public:
  ColumnMap() = default;
  explicit ColumnMap(std::shared_ptr<const ColumnNames> names) : names_(std::move(names)) {}

  // The map of the shared names in their order, names[i] with the value `value_of(i)` gives
  // (a std::optional<std::string_view>; none leaves the name out), sized once and written once.
  template <class ValueOf>
  static ColumnMap of_columns(std::shared_ptr<const ColumnNames> names, ValueOf&& value_of) {
    ColumnMap map(std::move(names));
    if (!map.names_) return map;
    const std::size_t count = map.names_->size();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (const std::optional<std::string_view> value = value_of(i))
        bytes += map.entry_bytes((*map.names_)[i], value->size());
    }
    map.bytes_.reserve(bytes);
    for (std::size_t i = 0; i < count; ++i) {
      if (const std::optional<std::string_view> value = value_of(i)) map.append(i, *value);
    }
    return map;
  }

  std::optional<std::string_view> find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key).has_value(); }
  void set(std::string_view key, std::string_view value);
  bool erase(std::string_view key);
  std::size_t size() const;
  bool empty() const { return bytes_.size() == 0; }
  // Calls `visit(name, value)` for every entry, in the order the names were first set.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t at = 0; at < bytes_.size();) {
      const Entry next = entry_at(at);
      visit(next.name, next.value);
      at = next.end;
    }
  }
  // The same names with the same values in the same order, whatever names each map shares.
  bool operator==(const ColumnMap& other) const;

 private:
  // A buffer of at most 4 GiB (names and values are column names and cell texts), in 16 bytes.
  class Bytes {
   public:
    Bytes() = default;
    Bytes(const Bytes& other);
    Bytes& operator=(const Bytes& other);
    Bytes(Bytes&& other) noexcept;
    Bytes& operator=(Bytes&& other) noexcept;
    ~Bytes() = default;

    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_.get(), size_}; }
    void reserve(std::size_t capacity);
    // Room for `more` bytes after the last: exactly in an empty buffer, else at least doubled.
    void reserve_more(std::size_t more);
    // Puts `text` (which must not lie in this buffer) in place of the `count` bytes at `at`.
    void replace(std::size_t at, std::size_t count, std::string_view text);
    void append(std::string_view text) { replace(size_, 0, text); }
    // Whether `text` lies in this buffer.
    bool holds(std::string_view text) const;

   private:
    std::unique_ptr<char[]> data_;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
  };

  struct Entry {
    std::size_t at;   // where it starts
    std::size_t end;  // where the next starts
    std::uint8_t code;
    std::string_view name;
    std::string_view value;
  };
  // The entry starting at `at` (which must start one).
  Entry entry_at(std::size_t at) const;
  // The code an entry under `key` has: its position among the shared names, or the mark of a
  // written-out name.
  std::uint8_t code_of(std::string_view key) const;
  std::optional<Entry> entry(std::string_view key) const;
  // The bytes a new entry under `key` takes.
  std::size_t entry_bytes(std::string_view key, std::size_t value_size) const;
  // Appends an entry under shared name `index`, which the map does not hold yet.
  void append(std::size_t index, std::string_view value);

  std::shared_ptr<const ColumnNames> names_;
  Bytes bytes_;
};

// Dual-mono verdict of the Deep Clean check; NotMeasured until that check ran.
enum class DualMonoVerdict : std::uint8_t { NotMeasured, Yes, No };

struct FileRecord {
  std::uint64_t id = 0;  // recid, or the position in a folder search's found list
  std::string path;      // full path of the audio file (volume paths mapped)
  std::string root;      // root name used to find copies by name
  std::string duration;  // duration text exactly as stored
  std::string description;
  std::uint32_t channels = 0;
  std::uint32_t bitdepth = 0;
  std::uint32_t samplerate = 0;
  AlgorithmSet algorithm;
  ColumnMap data;  // match and rule column values, then computed "__velmara_" entries
  std::optional<std::string> why;
  DualMonoVerdict dual_mono = DualMonoVerdict::NotMeasured;

  bool operator==(const FileRecord&) const = default;
};

// The similarities a record's "__velmara_similarity" column holds ("id:percent" items separated
// by ","; the id decimal with an optional "+"), in order of first appearance, a later item for
// an id replacing the earlier value; items that do not read are skipped. None without the column
// or without an item that reads.
using SimilarityList = std::vector<std::pair<std::uint64_t, double>>;
std::optional<SimilarityList> similarity_text(const ColumnMap& data);
// The same reading of the column's text.
std::optional<SimilarityList> similarity_list(std::string_view column);

using RecordGroup = std::vector<FileRecord>;
using RecordGroups = std::vector<RecordGroup>;

}  // namespace velmara::sources

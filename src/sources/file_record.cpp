// Names of the Algorithm values and the small containers of FileRecord.
#include "sources/file_record.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "text/number.h"

namespace velmara::sources {
namespace {

// The position is the enum value, so a new Algorithm value needs its name at the same place. Too
// many names do not compile, but a missing one would leave an empty name at the end.
constexpr std::array<std::string_view, kAlgorithmCount> kNames = {
    "Basic",    "SimilarFilename", "SimilarAudio", "Waveforms",    "Subset",     "Compare",     "Tags",
    "FileTags", "InvalidPath",     "Duration",     "LongDuration", "Offline",    "OfflineCopy", "OfflineFile",
    "Replace",  "DualMono",        "Silent",       "TrimSilence",  "Downsample", "Keep",
};

}  // namespace

std::string_view algorithm_name(Algorithm algorithm) {
  // The value is used as an index without a check and must be below kAlgorithmCount.
  return kNames[static_cast<std::size_t>(algorithm)];
}

// Names match exactly, including case; an unknown name gives none.
std::optional<Algorithm> algorithm_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Algorithm>(i);
  }
  return std::nullopt;
}

// The values come out in enum order, whatever the order they were put in.
std::vector<Algorithm> AlgorithmSet::values() const {
  std::vector<Algorithm> out;
  out.reserve(size());
  for (std::size_t i = 0; i < kAlgorithmCount; ++i) {
    auto value = static_cast<Algorithm>(i);
    if (contains(value)) out.push_back(value);
  }
  return out;
}

namespace {

// An entry whose name is written out rather than found among the shared names.
constexpr std::uint8_t kNamed = 0xFF;

// Sizes as base-128 numbers, low digits first: one byte below 128.
std::size_t varint_bytes(std::size_t value) {
  // Counts the bytes put_varint will write: 127 takes one, 128 and 300 take two. ColumnMap::set
  // relies on the two agreeing when it works back to where a stored size begins.
  std::size_t bytes = 1;
  for (; value >= 0x80; value >>= 7) ++bytes;
  return bytes;
}

void put_varint(std::string& out, std::size_t value) {
  // The high bit marks that more digits follow. 300 is written as 172 (its low seven bits, 44,
  // plus 128) and then 2.
  for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7F) | 0x80);
  out += static_cast<char>(value);
}

// Reverses put_varint and leaves `at` just behind the number: 172 and 2 give 44 + 2 * 128 = 300.
// Only a byte below 128 ends the loop, so `at` must point at a whole number written by put_varint.
std::size_t read_varint(std::string_view bytes, std::size_t& at) {
  std::size_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    value |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
}

}  // namespace

// The copy gets just the bytes in use, without the other's spare capacity.
ColumnMap::Bytes::Bytes(const Bytes& other) {
  reserve(other.size_);
  append(other.view());
}

ColumnMap::Bytes& ColumnMap::Bytes::operator=(const Bytes& other) {
  if (this != &other) {
    // The copy is made first, so if its allocation throws, this object still has its old bytes.
    Bytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Size and capacity are zeroed along with the pointer, so the moved-from object is a valid empty
// buffer.
ColumnMap::Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ColumnMap::Bytes& ColumnMap::Bytes::operator=(Bytes&& other) noexcept {
  data_ = std::move(other.data_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

void ColumnMap::Bytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = static_cast<std::uint32_t>(capacity);
}

void ColumnMap::Bytes::reserve_more(std::size_t more) {
  // Growing to at least double keeps repeated appends cheap: with 90 of 100 bytes used, 20 more
  // ask for 200 and not 110.
  if (size_ + more > capacity_) reserve(std::max(size_ + more, std::size_t{2} * capacity_));
}

// Tells whether `text` starts inside this buffer. std::less gives an order even for pointers into
// different blocks, where the plain operators promise none. Empty text has no bytes to lose and
// never counts.
bool ColumnMap::Bytes::holds(std::string_view text) const {
  const char* begin = data_.get();
  return !text.empty() && std::less_equal<const char*>{}(begin, text.data()) &&
         std::less<const char*>{}(text.data(), begin + capacity_);
}

// Puts `text` in place of `count` bytes at `at`; the range must lie within the size. With 10
// bytes, at 4, count 2 and a text of 5, the tail is 4 bytes and the new size 13. `text` must not
// lie in this buffer, since the tail may move over it before it is copied; ColumnMap::set sees to
// that.
void ColumnMap::Bytes::replace(std::size_t at, std::size_t count, std::string_view text) {
  const char* begin = data_.get();
  const std::size_t tail = size_ - at - count;
  const std::size_t size = size_ - count + text.size();
  if (size > capacity_) {
    const std::size_t capacity = std::max(size, std::size_t{2} * capacity_);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (at > 0) std::memcpy(grown.get(), begin, at);
    if (!text.empty()) std::memcpy(grown.get() + at, text.data(), text.size());
    if (tail > 0) std::memcpy(grown.get() + at + text.size(), begin + at + count, tail);
    data_ = std::move(grown);
    capacity_ = static_cast<std::uint32_t>(capacity);
  } else {
    // The tail has to move before the text is written, or a longer text would overwrite it. The
    // old and new places can overlap, hence memmove.
    if (tail > 0 && count != text.size())
      std::memmove(data_.get() + at + text.size(), data_.get() + at + count, tail);
    if (!text.empty()) std::memcpy(data_.get() + at, text.data(), text.size());
  }
  size_ = static_cast<std::uint32_t>(size);
}

// The code is the name's position in the shared list, so that list must keep its order while
// entries refer to it. Positions 0 to 254 fit; 255 is kNamed, so a name from there on is written
// out like an unknown one.
std::uint8_t ColumnMap::code_of(std::string_view key) const {
  if (!names_) return kNamed;
  const std::size_t count = std::min<std::size_t>(names_->size(), kNamed);
  for (std::size_t i = 0; i < count; ++i) {
    if ((*names_)[i] == key) return static_cast<std::uint8_t>(i);
  }
  return kNamed;
}

// An entry is a code byte, then for kNamed the name's size and bytes, then the value's size and
// bytes. "Key" outside the shared names with the value "ab" is 255, 3, "Key", 2, "ab": 8 bytes.
// `at` must be the start of an entry. A written-out name and the value are views into the buffer
// and hold only until the map changes.
ColumnMap::Entry ColumnMap::entry_at(std::size_t at) const {
  const std::string_view all = bytes_.view();
  Entry found{at, at, static_cast<std::uint8_t>(all[at]), {}, {}};
  std::size_t next = at + 1;
  if (found.code == kNamed) {
    const std::size_t name_size = read_varint(all, next);
    found.name = all.substr(next, name_size);
    next += name_size;
  } else {
    found.name = (*names_)[found.code];
  }
  const std::size_t value_size = read_varint(all, next);
  found.value = all.substr(next, value_size);
  found.end = next + value_size;
  return found;
}

std::optional<ColumnMap::Entry> ColumnMap::entry(std::string_view key) const {
  // A name among the shared ones is always coded, so the codes alone tell those entries apart.
  const std::uint8_t code = code_of(key);
  // Entries have no index, so a search walks them from the front, each end being the next start.
  for (std::size_t at = 0; at < bytes_.size();) {
    Entry found = entry_at(at);
    if (found.code == code && (code != kNamed || found.name == key)) return found;
    at = found.end;
  }
  return std::nullopt;
}

std::optional<std::string_view> ColumnMap::find(std::string_view key) const {
  if (auto found = entry(key)) return found->value;
  return std::nullopt;
}

// Must count what set writes for a new entry: for "Key" and "ab" outside the shared names, 1 + 1 +
// 2 and then 1 + 3, which is 8.
std::size_t ColumnMap::entry_bytes(std::string_view key, std::size_t value_size) const {
  std::size_t bytes = 1 + varint_bytes(value_size) + value_size;
  if (code_of(key) == kNamed) bytes += varint_bytes(key.size()) + key.size();
  return bytes;
}

// Adds an entry by its place in the shared names without looking for an earlier one, which saves
// the search. The caller must not append a name that is already there: find would go on returning
// the older value, and size would count both. A list of shared names must be set.
void ColumnMap::append(std::size_t index, std::string_view value) {
  if (index >= kNamed) {
    set((*names_)[index], value);  // beyond the codes: its name is written out
    return;
  }
  std::string head(1, static_cast<char>(index));
  put_varint(head, value.size());
  bytes_.reserve_more(head.size() + value.size());
  bytes_.append(head);
  bytes_.append(value);
}

void ColumnMap::set(std::string_view key, std::string_view value) {
  if (bytes_.holds(key) || bytes_.holds(value)) {
    // Views of this map's own entries, which the change may move.
    const std::string own_key(key), own_value(value);
    set(own_key, own_value);
    return;
  }
  std::string head;
  if (auto found = entry(key)) {
    // Positions are taken as numbers before anything changes, because replace may move the buffer
    // and leave the views in `found` pointing at old memory.
    const std::size_t value_at = static_cast<std::size_t>(found->value.data() - bytes_.view().data());
    const std::size_t size_at = found->end - found->value.size() - varint_bytes(found->value.size());
    put_varint(head, value.size());
    // The value goes first because it lies behind its size, so `size_at` stays right. The size may
    // change its own length: growing from 100 to 200 bytes takes it from one byte to two, which
    // would shift the value had it been written first.
    bytes_.replace(value_at, found->value.size(), value);
    bytes_.replace(size_at, value_at - size_at, head);
    return;
  }
  // A new name goes to the end, so entries stay in the order they were first set, and a later
  // change of value keeps the place.
  const std::uint8_t code = code_of(key);
  head += static_cast<char>(code);
  if (code == kNamed) {
    put_varint(head, key.size());
    head.append(key);
  }
  put_varint(head, value.size());
  bytes_.reserve_more(head.size() + value.size());
  bytes_.append(head);
  bytes_.append(value);
}

bool ColumnMap::erase(std::string_view key) {
  auto found = entry(key);
  if (!found) return false;
  // An empty replacement closes the gap; the capacity stays for later entries.
  bytes_.replace(found->at, found->end - found->at, {});
  return true;
}

// No count is stored, so this walks all entries; prefer a single call to one in each turn of a
// loop.
std::size_t ColumnMap::size() const {
  std::size_t count = 0;
  for (std::size_t at = 0; at < bytes_.size(); ++count) at = entry_at(at).end;
  return count;
}

bool ColumnMap::operator==(const ColumnMap& other) const {
  std::size_t at = 0, other_at = 0;
  while (at < bytes_.size() && other_at < other.bytes_.size()) {
    const Entry mine = entry_at(at);
    const Entry theirs = other.entry_at(other_at);
    // Names are compared and not codes, so maps with different shared lists can be equal. Order
    // counts: the same entries set in another order are unequal.
    if (mine.name != theirs.name || mine.value != theirs.value) return false;
    at = mine.end;
    other_at = theirs.end;
  }
  // When one map is the start of the other, only the shorter has reached its end here, and they
  // differ.
  return at == bytes_.size() && other_at == other.bytes_.size();
}

std::optional<SimilarityList> similarity_text(const ColumnMap& data) {
  const auto column = data.find("__velmara_similarity");
  if (!column) return std::nullopt;
  return similarity_list(*column);
}

// Reads "id:percent" items parted by commas. "12:98.5,7:80,12:91" gives 12 with 91 and then 7 with
// 80: a repeated id keeps its first place and takes the last percent.
std::optional<SimilarityList> similarity_list(std::string_view column) {
  SimilarityList matches;
  std::string_view rest = column;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Without a comma the count is npos and the item is all that remains; the loop then ends
    // below.
    const std::string_view item = rest.substr(0, comma);
    const std::size_t colon = item.find(':');
    if (colon != std::string_view::npos) {
      auto id = text::read_unsigned_decimal<std::uint64_t>(item.substr(0, colon));
      auto percent = text::read_real(item.substr(colon + 1));
      // An item whose id or percent cannot be read is passed over, and the others still count.
      if (id && percent) {
        auto same =
            std::find_if(matches.begin(), matches.end(), [&](const auto& m) { return m.first == *id; });
        if (same != matches.end())
          same->second = *percent;
        else
          matches.emplace_back(*id, *percent);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // An empty column and one without a single readable item both give none, so a returned list has
  // at least one match.
  if (matches.empty()) return std::nullopt;
  return matches;
}

}  // namespace velmara::sources

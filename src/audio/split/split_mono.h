// Split-mono sets: one multichannel sound kept as mono files whose names differ only in a channel
// suffix before the extension (Door.L.wav, Door.R.wav, Door.C.wav). Owns the suffix table, the
// parsing of a name, the process-wide set of paths that lead a set, and the one resolver that
// finds a set's member files in a listing of its folder. The walk of a folder search, the file
// identity, the record readers and the audio jobs all ask this resolver, so they agree on every
// set. Reads no file except through the listing it is handed; never caches what it found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::split {

// In channel order: the order of a joined set.
inline constexpr std::array<std::string_view, 12> kChannelSuffixes = {"L",   "R",   "C",   "LFE", "Ls", "Rs",
                                                                      "Lsr", "Rsr", "Lss", "Rss", "Lw", "Rw"};

// A member's name: base "." suffix "." ext.
struct ChannelName {
  std::string base;         // the stem before its last "."
  std::string_view suffix;  // the table's spelling ("LFE" for door.lfe.wav)
  std::string written;      // the suffix as the name writes it
  std::string ext;          // after the name's last ".", as written
  std::size_t channel = 0;  // the suffix's place in kChannelSuffixes
};

// Some when the file name has a non-empty extension, its stem holds a "." with a non-empty base
// before it, the part after that "." is a table suffix (ASCII case ignored) and the name is valid
// UTF-8. Reads no file.
std::optional<ChannelName> parse_channel_suffix(std::string_view path);

// The process-wide set of leading paths, compared after NFC, behind one reader-writer lock.
// Only added to and taken from, never cleared.
void split_mono_set_add(const std::string& path);
void split_mono_set_add_all(const std::vector<std::string>& paths);
void split_mono_set_remove(const std::string& path);
bool split_mono_set_contains(const std::string& path);

// For a record read from a source: a file with a channel suffix and two or more channels enters
// the set, one with fewer leaves it. A file without a suffix changes nothing.
void register_split_mono_path(const std::filesystem::path& path, std::uint32_t channels);

// The resolver's order of preference between spellings of one suffix, 0 first, for a set whose
// given name writes its own suffix `given_written`: the given name's case style (all upper, all
// lower, else the table's spelling), then the table's spelling, upper case, lower case, then the
// other mixes. Every reader of sets chooses between spellings by this order.
unsigned spelling_rank(std::string_view given_written, std::string_view table_suffix,
                       std::string_view spelling);

// Whether the folder's listing holds a file of this name (a regular file, not a folder or link).
using ListingHas = std::function<bool(const std::string& file_name)>;

// The name under which the folder's listing holds another Unicode form of `file_name` (a regular
// file), if any.
using ListingSpells = std::function<std::optional<std::string>(const std::string& file_name)>;

// The resolver. For each table suffix other than the given name's own, the member name is
// base "." S "." ext for some S equal to the suffix ignoring ASCII case, base and extension
// matched exactly; of several spellings in the listing, the one of lowest spelling_rank. Only when
// no exact name is there, `listing_spells` (when given) is asked in the same order for a name
// that differs in Unicode form. Gives the file names in table order, the given name at its own
// place.
std::vector<std::string> resolve_member_names(const ChannelName& given, std::string_view given_file_name,
                                              const ListingHas& listing_has,
                                              const ListingSpells& listing_spells = {});

// For a path in the split-mono set (which takes a path's Unicode forms as one): its set's member
// files that exist beside the file it reaches, in table order, that file at its own place (under
// the disk's spelling); members spelled in another Unicode form than the path are found too. None
// when the path is not in the set or fewer than two members exist.
std::optional<std::vector<std::filesystem::path>> monoset_siblings(const std::filesystem::path& path);

}  // namespace velmara::split

// Split-mono sets: suffix parsing, the leader set behind a reader-writer lock, sibling discovery
// and joining the members' decoded channels.
#include "audio/split/split_mono.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "audio/codex/codec.h"
#include "audio/codex/codecs/text.h"

namespace velmara::split {

namespace fs = std::filesystem;

namespace {

struct LeaderSet {
  std::shared_mutex lock;
  std::set<std::string> paths;
};

LeaderSet& leaders() {
  static LeaderSet set;
  return set;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string with_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool all_in(std::string_view text, char low, char high) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [=](char c) { return c >= low && c <= high; });
}

bool is_plain_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

}  // namespace

std::optional<ChannelName> parse_channel_suffix(const fs::path& path) {
  std::string name = path.filename().string();
  size_t ext_dot = name.rfind('.');
  if (ext_dot == std::string::npos || ext_dot + 1 >= name.size()) return std::nullopt;
  std::string ext = name.substr(ext_dot + 1);
  std::string stem = name.substr(0, ext_dot);
  if (!codex::is_valid_utf8(ext) || !codex::is_valid_utf8(stem)) return std::nullopt;
  size_t suffix_dot = stem.rfind('.');
  if (suffix_dot == std::string::npos || suffix_dot == 0) return std::nullopt;
  std::string written = stem.substr(suffix_dot + 1);
  for (std::string_view suffix : kChannelSuffixes)
    if (ascii_iequal(written, suffix))
      return ChannelName{stem.substr(0, suffix_dot), std::string(suffix), ext};
  return std::nullopt;
}

bool split_mono_set_contains(const fs::path& path) {
  LeaderSet& set = leaders();
  std::shared_lock hold(set.lock);
  return set.paths.count(path.native()) != 0;
}

void split_mono_set_insert(const fs::path& path) {
  LeaderSet& set = leaders();
  std::unique_lock hold(set.lock);
  set.paths.insert(path.native());
}

void split_mono_set_remove(const fs::path& path) {
  LeaderSet& set = leaders();
  std::unique_lock hold(set.lock);
  set.paths.erase(path.native());
}

std::optional<std::vector<fs::path>> monoset_siblings(const fs::path& path) {
  if (!split_mono_set_contains(path)) return std::nullopt;
  auto name = parse_channel_suffix(path);
  if (!name) return std::nullopt;
  std::string written = path.stem().extension().string().substr(1);
  bool upper = all_in(written, 'A', 'Z');
  bool lower = all_in(written, 'a', 'z');

  std::vector<fs::path> members;
  for (std::string_view suffix : kChannelSuffixes) {
    if (suffix == name->suffix) {
      members.push_back(path);
      continue;
    }
    std::vector<std::string> spellings;
    if (upper) spellings.push_back(with_case(suffix, true));
    if (lower) spellings.push_back(with_case(suffix, false));
    if (spellings.empty() || spellings.front() != suffix) spellings.emplace_back(suffix);
    for (const std::string& spelling : spellings) {
      fs::path candidate = path.parent_path() / (name->base + "." + spelling + "." + name->ext);
      if (is_plain_file(candidate)) {
        members.push_back(candidate);
        break;
      }
    }
  }
  if (members.size() < 2) return std::nullopt;
  return members;
}

Result<JoinedSignal> load_split_files(const std::vector<fs::path>& paths) {
  JoinedSignal joined;
  for (size_t i = 0; i < paths.size(); ++i) {
    const fs::path& member = paths[i];
    if (!codex::is_valid_utf8(member.native())) return fail_text("path is not valid UTF-8");
    auto decoded = codex::decode_audio_file(member);
    if (!decoded) return fail("could not decode {}: {}", member.string(), decoded.error().message);
    if (i == 0) {
      joined.sample_rate = decoded->sample_rate;
    } else if (decoded->sample_rate != joined.sample_rate) {
      return fail("split files have different sample rates ({} and {} Hz)", joined.sample_rate,
                  decoded->sample_rate);
    }
    for (auto& channel : decoded->channels) joined.channels.push_back(std::move(channel));
  }
  if (paths.empty()) return fail_text("no files");
  size_t shortest = std::numeric_limits<size_t>::max();
  for (const auto& channel : joined.channels) shortest = std::min(shortest, channel.size());
  for (auto& channel : joined.channels) channel.resize(shortest);
  return joined;
}

}  // namespace velmara::split

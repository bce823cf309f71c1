// The Similar search at 80 % with clips over the audio corpus (tests/support/make_audio_corpus),
// from files to groups, beside an outside floor made of `fpcalc -raw` per file (run side by side
// on every core) and a best-offset comparison of every pair at the same bit error rate limit.
// Both are scored by the pairs of files they put in one group against the corpus's list: recall
// of the expected pairs, pairs grouped that should not be, and whether ours finds every expected
// pair the floor finds. Times are medians of three warm runs; goal: ours at least 2x faster.
// Exits with 1 when ours misses a pair the floor finds or groups a pair it should not.
#include "support/audio_corpus.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

#include "audio/codecs/decoder_helper.h"
#include "audio/content/audio_content_search.h"
#include "audio/content/upkeep.h"
#include "support/report.h"
#include "support/store_bench.h"

namespace fs = std::filesystem;
using namespace velmara;

namespace {

using velmara::bench::load_average;

constexpr double kBerLimit = 0.2;  // the Similar search at 80 %
constexpr double kCover = 0.9;

class NullSink : public core::EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

using test_support::CorpusFile;

// The Similar group of a file in a search with clips: clips join the group of their source.
std::string similar_group(const CorpusFile& file) {
  return file.note.starts_with("clip@") ? "src" : file.group.at("similar");
}

using Pairs = std::set<std::pair<std::size_t, std::size_t>>;

Pairs expected_pairs(const std::vector<CorpusFile>& files) {
  Pairs pairs;
  for (std::size_t a = 0; a < files.size(); ++a) {
    for (std::size_t b = a + 1; b < files.size(); ++b) {
      if (similar_group(files[a]) != "-" && similar_group(files[a]) == similar_group(files[b]))
        pairs.insert({a, b});
    }
  }
  return pairs;
}

// Every pair of files that share a group.
Pairs pairs_of_groups(const std::vector<std::vector<std::size_t>>& groups) {
  Pairs pairs;
  for (auto group : groups) {
    std::sort(group.begin(), group.end());
    for (std::size_t i = 0; i < group.size(); ++i) {
      for (std::size_t j = i + 1; j < group.size(); ++j) pairs.insert({group[i], group[j]});
    }
  }
  return pairs;
}

std::vector<std::vector<std::size_t>> ours(const std::vector<sources::FileRecord>& records) {
  bench::Scratch app;
  bench::BenchWorld world(app.root);  // no store: every file is read
  NullSink events;
  preferences::Preferences prefs;
  prefs.fetch_waveforms = true;
  prefs.waveform_search_type = preferences::WaveformSearchType::Similar;
  prefs.similarity_threshold = 80;
  prefs.subset_search = true;
  std::vector<const sources::FileRecord*> pointers;
  for (const auto& r : records) pointers.push_back(&r);
  auto cancel = sources::new_cancel_flag();
  const content::UpkeepRequest request{
      pointers, "Similarity Search", content::UpkeepMode::Fingerprints, prefs, cancel, events, world.context,
      {}};
  auto upkeep = content::refresh_saved_audio_data(request);
  if (!upkeep) {
    std::fprintf(stderr, "upkeep failed: %s\n", upkeep.error().message.c_str());
    std::exit(1);
  }
  std::vector<std::optional<fingerprint::FingerprintView>> views;
  for (std::size_t i = 0; i < records.size(); ++i) views.push_back(upkeep->fingerprints.view(i));
  content::ContentSearchOptions options;
  options.ber_limit = kBerLimit;
  options.flips = 2;
  options.subset = true;
  std::vector<std::vector<std::size_t>> groups;
  for (const auto& group : content::audio_content_search(views, options, events, *cancel)) {
    std::vector<std::size_t> members(group.members.begin(), group.members.end());
    for (const auto& clip : group.clips) members.push_back(clip.clip);
    groups.push_back(std::move(members));
  }
  return groups;
}

// fpcalc's raw fingerprint of one file; empty when it gave none.
std::vector<std::uint32_t> fpcalc_raw(const fs::path& file) {
  const std::string command = "fpcalc -raw '" + file.string() + "' 2>/dev/null";
  std::vector<std::uint32_t> items;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return items;
  std::string output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  ::pclose(pipe);
  const auto at = output.find("FINGERPRINT=");
  if (at == std::string::npos) return items;
  std::stringstream list(output.substr(at + 12));
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) items.push_back(static_cast<std::uint32_t>(std::stoll(item)));
  }
  return items;
}

// Whether the two fingerprints match at their best offset: the common range covers 90 % of the
// shorter one (Similar or a clip), and its bit error rate is within the limit.
bool floor_match(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  const auto na = static_cast<std::int64_t>(a.size());
  const auto nb = static_cast<std::int64_t>(b.size());
  if (na == 0 || nb == 0) return false;
  const auto need = static_cast<std::int64_t>(std::ceil(kCover * static_cast<double>(std::min(na, nb))));
  double best = 1.0;
  for (std::int64_t d = -(nb - 1); d < na; ++d) {  // item i of a against item i - d of b
    const std::int64_t start = std::max<std::int64_t>(0, d);
    const std::int64_t end = std::min(na, nb + d);
    if (end - start < need) continue;
    std::uint64_t bits = 0;
    for (std::int64_t i = start; i < end; ++i) bits += std::popcount(a[i] ^ b[i - d]);
    best = std::min(best, static_cast<double>(bits) / (32.0 * static_cast<double>(end - start)));
  }
  return best <= kBerLimit;
}

std::vector<std::vector<std::size_t>> floor_groups(const std::vector<fs::path>& paths) {
  std::vector<std::vector<std::uint32_t>> prints(paths.size());
  tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t i) { prints[i] = fpcalc_raw(paths[i]); });
  std::vector<std::pair<std::size_t, std::size_t>> all;
  for (std::size_t a = 0; a < paths.size(); ++a) {
    for (std::size_t b = a + 1; b < paths.size(); ++b) all.push_back({a, b});
  }
  std::vector<char> matched(all.size());
  tbb::parallel_for(std::size_t{0}, all.size(), [&](std::size_t k) {
    matched[k] = floor_match(prints[all[k].first], prints[all[k].second]);
  });
  std::vector<std::size_t> parent(paths.size());
  std::iota(parent.begin(), parent.end(), 0);
  const auto root = [&](std::size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (matched[k])
      parent[std::max(root(all[k].first), root(all[k].second))] =
          std::min(root(all[k].first), root(all[k].second));
  }
  std::map<std::size_t, std::vector<std::size_t>> sets;
  for (std::size_t i = 0; i < paths.size(); ++i) sets[root(i)].push_back(i);
  std::vector<std::vector<std::size_t>> groups;
  for (auto& [r, members] : sets) {
    if (members.size() >= 2) groups.push_back(std::move(members));
  }
  return groups;
}

struct Score {
  std::size_t found = 0;  // expected pairs grouped
  std::size_t wrong = 0;  // pairs grouped that should not be
};

Score score(const Pairs& grouped, const Pairs& expected) {
  Score s;
  for (const auto& pair : grouped) (expected.contains(pair) ? s.found : s.wrong)++;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  bench::Scratch scratch;
  const fs::path folder = scratch.root / "corpus";
  const std::string make = "'" VELMARA_AUDIO_CORPUS_SCRIPT "' '" + folder.string() + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "making the corpus failed\n");
    return 1;
  }
  const std::vector<CorpusFile> files = test_support::read_corpus_manifest(folder / "corpus.tsv");
  std::vector<fs::path> paths;
  std::vector<sources::FileRecord> records;
  for (const auto& f : files) {
    paths.push_back(folder / f.name);
    sources::FileRecord record;
    record.path = paths.back().string();
    record.channels = f.channels;
    record.samplerate = f.rate;
    record.duration = f.duration;
    records.push_back(std::move(record));
  }
  const Pairs expected = expected_pairs(files);

  std::vector<std::vector<std::size_t>> our_groups, floor_result;
  const auto none = [] {};
  const double our_s = bench::median_seconds(3, none, [&] { our_groups = ours(records); });
  const double floor_s = bench::median_seconds(3, none, [&] { floor_result = floor_groups(paths); });

  const Pairs our_pairs = pairs_of_groups(our_groups);
  const Pairs floor_pairs = pairs_of_groups(floor_result);
  const Score our_score = score(our_pairs, expected);
  const Score floor_score = score(floor_pairs, expected);
  std::size_t floor_only = 0;
  for (const auto& pair : floor_pairs) {
    if (expected.contains(pair) && !our_pairs.contains(pair)) {
      ++floor_only;
      std::printf("  found by the floor only: %s ~ %s\n", files[pair.first].name.c_str(),
                  files[pair.second].name.c_str());
    }
  }
  for (const auto& pair : expected) {
    if (!floor_pairs.contains(pair))
      std::printf("  missed by the floor: %s ~ %s\n", files[pair.first].name.c_str(),
                  files[pair.second].name.c_str());
  }
  for (const auto& pair : our_pairs) {
    if (!expected.contains(pair))
      std::printf("  grouped by ours, not expected: %s ~ %s\n", files[pair.first].name.c_str(),
                  files[pair.second].name.c_str());
  }
  const auto percent = [&](std::size_t n) { return expected.empty() ? 0.0 : 100.0 * n / expected.size(); };
  std::printf("audio corpus: %zu files, %zu expected pairs at a bit error rate of %.2f\n", files.size(),
              expected.size(), kBerLimit);
  std::printf("fpcalc floor: recall %zu/%zu (%.1f %%), %zu pairs grouped wrongly, %.3f s files to groups\n",
              floor_score.found, expected.size(), percent(floor_score.found), floor_score.wrong, floor_s);
  std::printf("ours:         recall %zu/%zu (%.1f %%), %zu pairs grouped wrongly, %.3f s files to groups\n",
              our_score.found, expected.size(), percent(our_score.found), our_score.wrong, our_s);
  std::printf(
      "expected pairs the floor finds and ours misses: %zu (goal 0); false pairs of ours: %zu (goal 0)\n",
      floor_only, our_score.wrong);
  std::printf("floor / ours time: %.2fx (goal >= 2), %s\n", floor_s / our_s, load_average().c_str());
  return floor_only == 0 && our_score.wrong == 0 ? 0 : 1;
}

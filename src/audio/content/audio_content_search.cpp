// The grouping of the Similarity searches. Slots are the positions that have a fingerprint, in
// position order (a slot's id is its position), so the smallest slot of a set is its smallest
// position. Every table is a vector by slot or a sorted list: the groups never depend
// on hashing or on how the comparison's threads were scheduled.
#include "audio/content/audio_content_search.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <map>

#include "app/status.h"
#include "fingerprint/compare.h"
#include "fingerprint/index.h"
#include "logging/log.h"
#include "text/duration.h"
#include "text/trim.h"

namespace velmara::content {
namespace {

using fingerprint::AudioMatch;
using fingerprint::FingerprintIndex;
using fingerprint::FingerprintView;
using fingerprint::MatchKind;

constexpr std::string_view kStage = "Similarity Search";

spdlog::logger& content_log() {
  return logging::logger("velmara_lib::audio::content");
}

// Union-find over slots: a root is always the smallest slot of its set.
class SimilarSets {
 public:
  explicit SimilarSets(std::size_t slots) : parent_(slots) {
    for (std::size_t s = 0; s < slots; ++s) parent_[s] = s;
  }
  std::size_t find(std::size_t s) {
    while (parent_[s] != s) {
      parent_[s] = parent_[parent_[s]];
      s = parent_[s];
    }
    return s;
  }
  void unite(std::size_t a, std::size_t b) {
    const std::size_t ra = find(a);
    const std::size_t rb = find(b);
    if (ra < rb) parent_[rb] = ra;
    if (rb < ra) parent_[ra] = rb;
  }

 private:
  std::vector<std::size_t> parent_;
};

struct BestContainer {
  std::size_t container_root = 0;
  std::size_t container = 0;  // slot
  double offset_s = 0;
  double ber = 0;
};

// The final set of every root: follow best containers, stopping before a root already passed.
// The successors form a functional graph, so a root off a cycle ends where its successor ends,
// and a root on a cycle ends at its predecessor on that cycle.
std::vector<std::size_t> final_sets(const std::vector<std::optional<BestContainer>>& best,
                                    const std::vector<std::size_t>& roots) {
  const std::size_t slots = best.size();
  std::vector<std::size_t> final(slots);
  enum : uint8_t { unseen, walking, done };
  std::vector<uint8_t> state(slots, unseen);
  std::vector<std::size_t> path;
  for (const std::size_t start : roots) {
    if (state[start] != unseen) continue;
    path.clear();
    std::size_t at = start;
    while (state[at] == unseen) {
      state[at] = walking;
      path.push_back(at);
      if (!best[at]) break;
      at = best[at]->container_root;
    }
    std::size_t tail_final;
    if (state[at] == done) {
      tail_final = final[at];
    } else if (!best[at]) {
      tail_final = at;  // the chain ends at a set that is no clip
    } else {
      // `at` is on the path: the cycle runs from it to the path's end.
      const auto entry = static_cast<std::size_t>(std::find(path.begin(), path.end(), at) - path.begin());
      for (std::size_t i = entry; i < path.size(); ++i)
        final[path[i]] = path[i == entry ? path.size() - 1 : i - 1];
      for (std::size_t i = entry; i < path.size(); ++i) state[path[i]] = done;
      path.resize(entry);
      tail_final = final[at];
    }
    for (const std::size_t r : path) {
      final[r] = tail_final;
      state[r] = done;
    }
  }
  return final;
}

struct SlotPair {
  std::size_t a = 0;
  std::size_t b = 0;
  double ber = 0;
};

// The lowest rate per pair of slots (a < b), sorted by (a, b).
std::vector<SlotPair> pair_table(std::span<const AudioMatch> matches) {
  std::vector<SlotPair> pairs;
  for (const AudioMatch& m : matches)
    if (m.kind == MatchKind::similar)
      pairs.push_back({std::min(m.first, m.second), std::max(m.first, m.second), m.ber});
  std::sort(pairs.begin(), pairs.end(), [](const SlotPair& x, const SlotPair& y) {
    return std::tie(x.a, x.b, x.ber) < std::tie(y.a, y.b, y.ber);
  });
  const auto end = std::unique(pairs.begin(), pairs.end(),
                               [](const SlotPair& x, const SlotPair& y) { return x.a == y.a && x.b == y.b; });
  pairs.erase(end, pairs.end());
  return pairs;
}

bool has_pair(const std::vector<SlotPair>& pairs, std::size_t a, std::size_t b) {
  return std::binary_search(
      pairs.begin(), pairs.end(), SlotPair{a, b, 0},
      [](const SlotPair& x, const SlotPair& y) { return std::tie(x.a, x.b) < std::tie(y.a, y.b); });
}

// The rate of m against o near the offset at which m's lookup placed o (0 when it did not); 1
// when a spilled one cannot be read.
double measure_pair(const FingerprintIndex& index, const std::vector<fingerprint::Candidate>& candidates_of_m,
                    std::size_t m, std::size_t o, fingerprint::FrameBuffer& of_m,
                    fingerprint::FrameBuffer& of_o) {
  int64_t center = 0;
  for (const auto& c : candidates_of_m)
    if (c.slot == o) center = c.offset;
  const auto a = of_m.hold(index.fingerprint(m), false);
  const auto b = of_o.hold(index.fingerprint(o), false);
  if (!a || !b) return 1.0;
  return fingerprint::best_nearby_offset(*a, *b, center).result.ber;
}

// Pairs of whole files of one set that the comparison did not measure. Up to
// kFullPairCompletion members every pair is measured; beyond, each member against the first,
// and the pairs left out are logged.
void complete_pairs(const FingerprintIndex& index, const std::vector<std::size_t>& members,
                    const std::vector<SlotPair>& measured, std::vector<SlotPair>& added) {
  FingerprintIndex::Scratch scratch;
  fingerprint::FrameBuffer of_m;
  fingerprint::FrameBuffer of_o;
  const bool full = members.size() <= kFullPairCompletion;
  const std::size_t firsts = full ? members.size() : 1;
  for (std::size_t i = 0; i < firsts; ++i) {
    const std::size_t m = members[i];
    std::vector<fingerprint::Candidate> candidates;
    bool looked_up = false;
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      const std::size_t o = members[j];
      if (has_pair(measured, m, o)) continue;
      if (!looked_up) {
        candidates = index.find_candidates(index.fingerprint(m), 1, scratch);
        looked_up = true;
      }
      added.push_back({m, o, measure_pair(index, candidates, m, o, of_m, of_o)});
    }
  }
  if (full) return;
  const uint64_t n = members.size();
  uint64_t known = 0;
  for (const SlotPair& p : measured)
    if (std::binary_search(members.begin(), members.end(), p.a) &&
        std::binary_search(members.begin(), members.end(), p.b) && p.a != members[0])
      ++known;
  const uint64_t left_out = n * (n - 1) / 2 - (n - 1) - known;
  content_log().info(
      "Audio Content Search: {} pairs of a set of {} similar files left unmeasured; each is shown against "
      "the set's first file",
      left_out, n);
}

void log_index_estimate(std::span<const FingerprintView> fingerprints) {
  uint64_t frames = 0;
  std::size_t weak_per_frame = 0;
  for (const FingerprintView& fp : fingerprints) {
    frames += fp.frame_count();
    weak_per_frame = std::max(weak_per_frame, fp.weak_per_frame);
  }
  const auto estimate = fingerprint::estimate_index_memory(fingerprints.size(), frames, weak_per_frame, 4);
  content_log().info(
      "Audio Content Search: index of {} fingerprints ({} frames) needs about {:.0f} MiB ({:.0f} MiB "
      "fingerprints, {:.0f} MiB entries)",
      fingerprints.size(), frames, estimate.total() / 1048576.0, estimate.fingerprint_bytes / 1048576.0,
      (estimate.entry_bytes + estimate.filter_bytes) / 1048576.0);
}

uint64_t first_position(const AudioGroup& group) {
  return group.members.empty() ? group.clips.front().clip : group.members.front();
}

}  // namespace

std::vector<AudioGroup> audio_content_search(std::span<const std::optional<FingerprintView>> fingerprints,
                                             const ContentSearchOptions& options, core::EventSink& events,
                                             const std::atomic<bool>& cancel) {
  fingerprint::IndexSettings settings;
  settings.max_hits = 2000;
  settings.flips = options.flips;
  settings.weak_bits = 8;
  settings.step = 4;
  settings.max_candidates = 200;
  FingerprintIndex index(settings);
  {
    std::vector<FingerprintView> present;
    std::vector<uint64_t> positions;
    for (std::size_t i = 0; i < fingerprints.size(); ++i)
      if (fingerprints[i]) {
        present.push_back(*fingerprints[i]);
        positions.push_back(i);
      }
    log_index_estimate(present);
    index.add(present, positions);
  }
  index.build();

  fingerprint::CompareOptions compare;
  compare.ber_limit = options.ber_limit;
  compare.subset = options.subset;
  compare.hashes_by_id = options.hashes;
  compare.progress = [&events](uint64_t done, uint64_t total) { similarity_progress(events, done, total); };
  compare.progress_interval = app::kProgressInterval;
  compare.cancel = &cancel;
  const std::vector<AudioMatch> matches = fingerprint::compare_fingerprints(index, compare);
  // After a cancel the caller drops the groups, so the completion's lookups are not spent.
  return group_audio_matches(index, matches, !cancel.load());
}

std::vector<AudioGroup> group_audio_matches(const FingerprintIndex& index,
                                            std::span<const AudioMatch> matches, bool complete) {
  const std::size_t slots = index.size();
  SimilarSets sets(slots);
  for (const AudioMatch& m : matches)
    if (m.kind == MatchKind::similar) sets.unite(m.first, m.second);
  std::vector<std::size_t> root(slots);
  std::vector<std::size_t> roots;
  for (std::size_t s = 0; s < slots; ++s) {
    root[s] = sets.find(s);
    if (root[s] == s) roots.push_back(s);
  }

  std::vector<std::optional<BestContainer>> best(slots);
  for (const AudioMatch& m : matches) {
    if (m.kind != MatchKind::clip) continue;
    const std::size_t rc = root[m.first];
    const std::size_t rk = root[m.second];
    if (rc == rk) continue;
    const double offset_s =
        static_cast<double>(std::max<int64_t>(m.offset, 0)) / fingerprint::kFramesPerSecond;
    const BestContainer candidate{rk, m.second, offset_s, m.ber};
    std::optional<BestContainer>& kept = best[rc];
    if (!kept || candidate.ber < kept->ber ||
        (candidate.ber == kept->ber &&
         index.fingerprint(m.second).frame_count() > index.fingerprint(kept->container).frame_count()))
      kept = candidate;
  }
  const std::vector<std::size_t> final = final_sets(best, roots);

  // One group per final set, filled in slot order.
  std::map<std::size_t, AudioGroup> groups;
  std::map<std::size_t, std::vector<std::size_t>> member_slots;
  for (std::size_t s = 0; s < slots; ++s) {
    const std::size_t r = root[s];
    const std::size_t f = final[r];
    AudioGroup& group = groups[f];
    if (f == r) {
      group.members.push_back(index.id(s));
      member_slots[f].push_back(s);
    } else {
      group.clips.push_back({index.id(s), index.id(best[r]->container), best[r]->offset_s, best[r]->ber});
    }
  }

  std::vector<SlotPair> pairs = pair_table(matches);
  if (complete) {
    std::vector<SlotPair> completed;
    for (const auto& [f, members] : member_slots)
      if (members.size() >= 3) complete_pairs(index, members, pairs, completed);
    pairs.insert(pairs.end(), completed.begin(), completed.end());
  }
  for (const SlotPair& p : pairs)
    groups[final[root[p.a]]].pairs.push_back({index.id(p.a), index.id(p.b), p.ber});

  std::vector<AudioGroup> result;
  for (auto& [f, group] : groups) {
    if (group.members.size() + group.clips.size() < 2) continue;
    for (const ClipMatch& c : group.clips) group.pairs.push_back({c.clip, c.container, c.ber});
    std::sort(group.members.begin(), group.members.end());
    std::sort(group.clips.begin(), group.clips.end(),
              [](const ClipMatch& x, const ClipMatch& y) { return x.clip < y.clip; });
    std::sort(group.pairs.begin(), group.pairs.end(), [](const PairSimilarity& x, const PairSimilarity& y) {
      return std::tie(x.a, x.b) < std::tie(y.a, y.b);
    });
    result.push_back(std::move(group));
  }
  std::sort(result.begin(), result.end(),
            [](const AudioGroup& x, const AudioGroup& y) { return first_position(x) < first_position(y); });
  return result;
}

std::vector<AudioGroup> group_identical_audio(
    std::span<const std::optional<fingerprint::AudioHashValue>> hashes,
    std::span<const std::string> durations) {
  // (hash, position), sorted: each run of one hash is a group, its positions in order.
  std::vector<std::pair<fingerprint::AudioHashValue, uint64_t>> keyed;
  keyed.reserve(hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (!hashes[i]) continue;
    if (i < durations.size() && !text::trim_unicode_space(durations[i]).empty() &&
        text::duration_seconds(durations[i]) <= 0)
      continue;
    keyed.emplace_back(*hashes[i], i);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<AudioGroup> groups;
  for (std::size_t first = 0, end = 0; first < keyed.size(); first = end) {
    end = first + 1;
    while (end < keyed.size() && keyed[end].first == keyed[first].first) ++end;
    if (end - first < 2) continue;
    AudioGroup group;
    group.members.reserve(end - first);
    for (std::size_t k = first; k < end; ++k) group.members.push_back(keyed[k].second);
    groups.push_back(std::move(group));
  }
  std::sort(groups.begin(), groups.end(),
            [](const AudioGroup& x, const AudioGroup& y) { return x.members.front() < y.members.front(); });
  return groups;
}

void similarity_progress(core::EventSink& events, uint64_t done, uint64_t total) {
  const uint64_t whole = std::max<uint64_t>(total, 1);
  app::emit_status(events, kStage, static_cast<unsigned>(95 + 5 * done / whole),
                   "Comparing audio fingerprints");
  app::report_search_progress(events, kStage, static_cast<unsigned>(100 * done / whole),
                              fmt::format("Comparing audio fingerprints: {}/{}", done, total));
}

}  // namespace velmara::content

// The audio corpus (tests/support/make_audio_corpus) searched through a Soundminer database
// with a real store (a folder search would leave out the MP3, AAC and Vorbis copies):
// the groups of every Similarity kind against the corpus's own list, the clips' containers and
// offsets, and the Deep Clean findings with their values. The corpus is made once per test run
// (the audio_corpus fixture) and copied onto a fake volume per test.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/status.h"
#include "audio/content/audio_content_search.h"
#include "audio/content/upkeep.h"
#include "search/run.h"
#include "support/fake_volumes.h"
#include "support/recording_event_sink.h"
#include "support/soundminer_database.h"
#include "velmara_db/store_open.h"

namespace velmara::search {
namespace {

namespace fs = std::filesystem;
using database::Algorithm;
using database::FileRecord;
using preferences::WaveformSearchType;

// One line of corpus.tsv.
struct CorpusFile {
  std::string name;
  std::map<std::string, std::string> group;  // by kind ("exact", "similar", "subset"); "-" alone
  std::int64_t channels = 0;
  std::int64_t rate = 0;
  std::string duration;
  std::string note;
};

std::vector<CorpusFile> read_manifest(const fs::path& file) {
  std::vector<CorpusFile> files;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    fields.resize(8);
    files.push_back({fields[0],
                     {{"exact", fields[1]}, {"similar", fields[2]}, {"subset", fields[3]}},
                     std::stoll(fields[4]),
                     std::stoll(fields[5]),
                     fields[6],
                     fields[7]});
  }
  return files;
}

// The whole files of every group of two or more, by name.
using Grouping = std::set<std::set<std::string>>;

Grouping expected_grouping(const std::vector<CorpusFile>& files, const std::string& kind) {
  std::map<std::string, std::set<std::string>> groups;
  for (const auto& f : files) {
    if (f.group.at(kind) != "-") groups[f.group.at(kind)].insert(f.name);
  }
  Grouping out;
  for (auto& [label, names] : groups) out.insert(std::move(names));
  return out;
}

std::string name_of(const FileRecord& record) {
  return fs::path(record.path).filename().string();
}

// The corpus on a connected fake volume, the store every search of the suite shares.
class AudioCorpusTest : public ::testing::Test {
 protected:
  struct World {
    World()
        : drives(volumes.environment()), context{state,
                                                 volumes.root() / "appdata",
                                                 search_running,
                                                 transfer_running,
                                                 transfer_cancelled,
                                                 &events,
                                                 drives,
                                                 {}} {
      volumes.mount(library());
      const fs::path corpus = VELMARA_AUDIO_CORPUS;
      files = read_manifest(corpus / "corpus.tsv");
      if (files.empty()) throw std::runtime_error("no corpus in " + corpus.string());
      for (const auto& f : files) files_by_name[f.name] = &f;
      for (const auto& f : files) {
        fs::copy_file(corpus / f.name, library() / f.name);
        test_support::SoundminerRow row;
        row.filepath = (library() / f.name).string();
        row.channels = f.channels;
        row.samplerate = f.rate;
        row.duration = f.duration;
        db.add(row);
      }
      const fs::path store = volumes.root() / "store" / "velmara.sqlite";
      fs::create_directories(store.parent_path());
      auto opened = velmara_db::open_pool_and_migrate(store);
      if (!opened) throw std::runtime_error(opened.error().message);
      state.replace(std::move(*opened));
    }
    ~World() {
      if (auto store = state.replace(std::nullopt)) velmara_db::close_and_wait(store->pool);
    }
    fs::path library() const { return volumes.media() / "user" / "Library"; }

    test_support::FakeVolumes volumes;
    platform::DriveLayer drives;
    velmara_db::VelmaraState state;
    std::atomic<bool> search_running{false};
    std::atomic<bool> transfer_running{false};
    std::atomic<bool> transfer_cancelled{false};
    test_support::RecordingEventSink events;
    velmara_db::StoreContext context;
    test_support::SoundminerDatabase db{volumes.root() / "library.sqlite"};
    std::vector<CorpusFile> files;
    std::map<std::string, const CorpusFile*> files_by_name;
  };
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    prefs.fetch_waveforms = true;
    app::set_status_stages({{"Gathering records", 3}, {"Checking drives", 0.5}, {"Finishing", 3}});
  }
  void TearDown() override { app::clear_status(); }

  Result<SearchOutcome> search(const Enabled& enabled) {
    source = database::open_source(world->db.url(), false).value();
    return run_search(world->events, source, enabled, prefs, std::nullopt, &world->context);
  }

  std::map<std::string, const FileRecord*> by_name() const {
    std::map<std::string, const FileRecord*> records;
    for (const auto& group : source.records) {
      for (const auto& record : group) records[name_of(record)] = &record;
    }
    return records;
  }
  std::set<std::string> marked(Algorithm reason) const {
    std::set<std::string> names;
    for (const auto& [name, record] : by_name()) {
      if (record->algorithm.contains(reason)) names.insert(name);
    }
    return names;
  }
  std::set<std::string> noted(std::string_view prefix) const {
    std::set<std::string> names;
    for (const auto& f : world->files) {
      if (f.note.starts_with(prefix)) names.insert(f.name);
    }
    return names;
  }
  std::string note_value(const std::string& name, std::string_view prefix) const {
    for (const auto& f : world->files) {
      if (f.name == name && f.note.starts_with(prefix)) return f.note.substr(prefix.size());
    }
    return {};
  }

  static World* world;
  Preferences prefs;
  Database source;
};

AudioCorpusTest::World* AudioCorpusTest::world = nullptr;

// What a Similarity search of one kind gave: the groups by name and every clip entry.
struct SimilarityResult {
  Grouping grouping;
  struct Clip {
    std::string clip;
    std::string container;
    double offset_s = 0;
  };
  std::vector<Clip> clips;
  std::vector<std::tuple<std::string, std::string, double>> pairs;
};

// The upkeep and the content search over the search's records, with the settings the search's
// audio step derives from the preferences.
SimilarityResult similarity(const std::vector<const FileRecord*>& records, const Preferences& prefs,
                            velmara_db::StoreContext& context, core::EventSink& events) {
  const bool subset = prefs.subset_search || prefs.waveform_search_type == WaveformSearchType::Subset;
  const bool similar = prefs.waveform_search_type == WaveformSearchType::Similar;
  const double limit = similar ? std::clamp(1 - prefs.similarity_threshold / 100, 0.0, 0.5) : 0.05;
  const content::UpkeepMode mode = similar  ? content::UpkeepMode::Fingerprints
                                   : subset ? content::UpkeepMode::FingerprintsAndHashes
                                            : content::UpkeepMode::Hashes;
  auto cancel = database::new_cancel_flag();
  content::UpkeepRequest request{records, "Similarity Search", mode, prefs, cancel, events, context, {}};
  auto upkeep = content::refresh_saved_audio_data(request);
  EXPECT_TRUE(upkeep) << upkeep.error().message;
  if (!upkeep) return {};
  std::vector<content::AudioGroup> groups;
  if (mode == content::UpkeepMode::Hashes) {
    std::vector<std::string> durations;
    for (const auto* r : records) durations.push_back(r->duration);
    groups = content::group_identical_audio(upkeep->audio_hashes, durations);
  } else {
    std::vector<std::optional<fingerprint::FingerprintView>> views;
    for (std::size_t i = 0; i < records.size(); ++i) views.push_back(upkeep->fingerprints.view(i));
    content::ContentSearchOptions options;
    options.ber_limit = limit;
    options.flips = similar && limit > 0.05 ? 2 : 0;
    options.subset = subset;
    if (!similar)
      options.hashes = std::span<const std::optional<fingerprint::AudioHashValue>>(upkeep->audio_hashes);
    groups = content::audio_content_search(views, options, events, *cancel);
  }
  SimilarityResult result;
  const auto name = [&](uint64_t position) { return name_of(*records[position]); };
  for (const auto& group : groups) {
    std::set<std::string> names;
    for (auto m : group.members) names.insert(name(m));
    for (const auto& c : group.clips) result.clips.push_back({name(c.clip), name(c.container), c.offset_s});
    for (const auto& p : group.pairs) result.pairs.emplace_back(name(p.a), name(p.b), p.ber);
    if (names.size() >= 2) result.grouping.insert(std::move(names));
  }
  return result;
}

TEST_F(AudioCorpusTest, SimilarityGroupsOfEveryKind) {
  prefs.match_criteria = {"Filename"};
  ASSERT_TRUE(search({}));
  ASSERT_EQ(source.records.size(), world->files.size()) << "every corpus file is a record";
  std::vector<const FileRecord*> records;
  for (const auto& group : source.records) records.push_back(&group.front());

  struct Kind {
    std::string name;
    WaveformSearchType type;
    bool subset_search;
    bool careful;
    std::string column;
  };
  const std::vector<Kind> kinds = {
      {"Exact", WaveformSearchType::Exact, false, false, "exact"},
      {"Similar, Fast", WaveformSearchType::Similar, true, false, "similar"},
      {"Similar, Careful", WaveformSearchType::Similar, true, true, "similar"},
      {"Subset", WaveformSearchType::Subset, false, false, "subset"},
  };
  const std::set<std::string> clips = noted("clip@");
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    prefs.waveform_search_type = kind.type;
    prefs.subset_search = kind.subset_search;
    prefs.similar_careful = kind.careful;
    const SimilarityResult found = similarity(records, prefs, world->context, world->events);
    EXPECT_EQ(found.grouping, expected_grouping(world->files, kind.column));

    // Each clip lies in a copy of the source, whichever copy measured closest.
    std::set<std::string> found_clips;
    for (const auto& clip : found.clips) {
      found_clips.insert(clip.clip);
      EXPECT_TRUE(clip.container.starts_with("source")) << clip.clip << " in " << clip.container;
      EXPECT_NEAR(clip.offset_s, std::stod(note_value(clip.clip, "clip@")), 0.035) << clip.clip;
    }
    EXPECT_EQ(found_clips, kind.type == WaveformSearchType::Exact ? std::set<std::string>{} : clips);
    if (kind.type != WaveformSearchType::Similar) continue;
    // Every lossless copy of the source is measured identical to the source itself.
    std::map<std::string, double> lossless;
    for (const auto& [a, b, ber] : found.pairs) {
      if (a == "source.wav" && world->files_by_name.at(b)->group.at("exact") == "src") lossless[b] = ber;
    }
    EXPECT_EQ(lossless,
              (std::map<std::string, double>{
                  {"source.aif", 0}, {"source.flac", 0}, {"source.wv", 0}, {"source_24bit.wav", 0}}));
  }
}

TEST_F(AudioCorpusTest, DeepCleanFindingsAndValues) {
  Enabled enabled;
  enabled.dual_mono = true;
  enabled.silent = true;
  enabled.trim = true;
  enabled.downsample = true;
  ASSERT_TRUE(search(enabled));
  const auto records = by_name();
  ASSERT_EQ(records.size(), world->files.size());

  EXPECT_EQ(marked(Algorithm::DualMono), noted("dual_mono"));
  EXPECT_EQ(records.at("dual_mono.wav")->dual_mono, database::DualMonoVerdict::Yes);
  EXPECT_EQ(records.at("wide_stereo.wav")->dual_mono, database::DualMonoVerdict::No);

  EXPECT_EQ(marked(Algorithm::Silent), noted("silent"));
  EXPECT_EQ(records.at("silent.wav")->data.find("__velmara_peak"), "-inf");

  EXPECT_EQ(marked(Algorithm::TrimSilence), noted("trim="));
  for (const auto& name : noted("trim=")) {
    EXPECT_EQ(records.at(name)->data.find("__velmara_trim"), note_value(name, "trim=")) << name;
  }

  EXPECT_EQ(marked(Algorithm::Downsample), noted("downsample="));
  for (const auto& name : noted("downsample=")) {
    const std::string text{records.at(name)->data.find("__velmara_downsample").value_or("")};
    EXPECT_TRUE(text.starts_with(note_value(name, "downsample=") + ",")) << name << ": " << text;
  }
}

}  // namespace
}  // namespace velmara::search

// The audio corpus (tests/support/make_audio_corpus) searched through a Soundminer database
// with a real store (a folder search would leave out the MP3, AAC and Vorbis copies):
// whole searches of every Similarity kind (groups against the corpus's own list, their marks and
// likeness texts, the clips' containers and offsets) and of every Deep Clean check (findings
// with their values). The corpus is made once per test run
// (the audio_corpus fixture) and copied onto a fake volume per test.
#include "support/audio_corpus.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "app/status.h"
#include "audio/content/audio_content_search.h"
#include "audio/content/upkeep.h"
#include "search/audio_content_step.h"
#include "search/run.h"
#include "support/soundminer_database.h"
#include "support/store_world.h"

namespace velmara::search {
namespace {

namespace fs = std::filesystem;
using preferences::WaveformSearchType;
using sources::Algorithm;
using sources::FileRecord;

using test_support::CorpusFile;

// The whole files of every group of two or more, by name.
using Grouping = std::set<std::set<std::string>>;

// Builds the expected groups from one column of the manifest. A dash means that the file belongs
// to no group of that kind, and the labels only tie names together: a and b labelled x with c at a
// dash give {{a, b}}. A kind without a column throws in at().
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
  // The volumes belong to the base, which is constructed before the db member, so its path can be
  // built in the initializer. The constructor reports failure by throwing.
  struct World : test_support::StoreWorld {
    World() {
      const fs::path corpus = VELMARA_AUDIO_CORPUS;
      files = test_support::read_corpus_manifest(corpus / "corpus.tsv");
      // With no files, several expected sets below would be empty and could match an empty result.
      if (files.empty()) throw std::runtime_error("no corpus in " + corpus.string());
      // These pointers go into the vector's elements, so files must not grow or shrink once the
      // map is filled.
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
      if (auto opened = open_store(); !opened) throw std::runtime_error(opened.error().message);
    }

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

  // Opens the source anew for each search, so marks left in the records by an earlier one do not
  // carry over, while the store context stays the same. Assigning source invalidates the record
  // pointers taken from it before.
  Result<SearchOutcome> search(const Enabled& enabled) {
    source = sources::open_source(world->db.url(), false).value();
    return run_search(world->events, source, enabled, prefs, std::nullopt, &world->context);
  }

  // Flattens the groups into a lookup by file name. The pointers hold until source changes, and of
  // two records with one name only the later would remain.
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
  // Picks the files by how their manifest note begins, so the same call serves plain notes such as
  // silent and notes that carry a value, such as trim= with the text after it.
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

// The clips an audio content search over the upkeep's data finds, with their containers and
// offsets (the run itself logs offsets with one decimal only), at the settings the run derives.
struct FoundClip {
  std::string clip;
  std::string container;
  double offset_s = 0;
};

// Takes the same two stages as a search, first bringing the saved audio data up to date and then
// comparing it, but keeps the clip offsets as numbers. The caller's records must outlive the call,
// as the results are looked up in them by index.
std::vector<FoundClip> found_clips(const std::vector<const FileRecord*>& records, const Preferences& prefs,
                                   store::StoreContext& context, core::EventSink& events) {
  const AudioSearchSettings settings = audio_search_settings(prefs);
  // Exact mode looks for no clips, so the empty list agrees with what the search itself reports.
  if (settings.mode == AudioSearchSettings::Mode::Exact) return {};
  auto cancel = sources::new_cancel_flag();
  // The mode is converted by its numeric value, so the enumerators of the two enums have to keep
  // matching values.
  const content::UpkeepRequest request{records,
                                       "Similarity Search",
                                       static_cast<content::UpkeepMode>(settings.mode),
                                       prefs,
                                       cancel,
                                       events,
                                       context,
                                       {}};
  auto upkeep = content::refresh_saved_audio_data(request);
  // An ASSERT returns without a value and cannot be used in a function that returns one, hence the
  // EXPECT followed by an explicit return.
  EXPECT_TRUE(upkeep) << upkeep.error().message;
  if (!upkeep) return {};
  // One entry per record, even where the optional is empty: the search answers with positions in
  // this vector, and they are used below as positions in records.
  std::vector<std::optional<fingerprint::FingerprintView>> views;
  for (std::size_t i = 0; i < records.size(); ++i) views.push_back(upkeep->fingerprints.view(i));
  content::ContentSearchOptions options;
  options.ber_limit = settings.ber_limit;
  options.flips = settings.flips;
  options.subset = settings.subset;
  // Only Subset mode compares hashes as well as fingerprints. The span does not own them, so
  // upkeep has to stay alive until the search is done.
  if (settings.mode == AudioSearchSettings::Mode::Subset)
    options.hashes = std::span<const std::optional<fingerprint::AudioHashValue>>(upkeep->audio_hashes);
  std::vector<FoundClip> clips;
  for (const auto& group : content::audio_content_search(views, options, events, *cancel)) {
    for (const auto& c : group.clips)
      clips.push_back({name_of(*records[c.clip]), name_of(*records[c.container]), c.offset_s});
  }
  return clips;
}

// A set drops the order of the records, so the ranking within a group plays no part when groupings
// are compared.
std::set<std::string> names_of(const sources::RecordGroup& records) {
  std::set<std::string> names;
  for (const auto& record : records) names.insert(name_of(record));
  return names;
}

// Runs the four kinds one after another and checks each result from three sides: the snapshot in
// the outcome, the marks on the source's records, and the clips measured once more by found_clips.
// The last two read source.records, so they belong before the next search.
TEST_F(AudioCorpusTest, SimilarityGroupsOfEveryKind) {
  struct Kind {
    std::string name;
    WaveformSearchType type;
    bool subset_search;
    bool careful;
    std::string column;
  };
  // Both Similar rows need the subset flag to find clips, while the Subset type searches for them
  // with the flag off. Careful changes how Similar compares but not what it should find, so the
  // two share a column.
  const std::vector<Kind> kinds = {
      {"Exact", WaveformSearchType::Exact, false, false, "exact"},
      {"Similar, Fast", WaveformSearchType::Similar, true, false, "similar"},
      {"Similar, Careful", WaveformSearchType::Similar, true, true, "similar"},
      {"Subset", WaveformSearchType::Subset, false, false, "subset"},
  };
  const std::set<std::string> clips = noted("clip@");
  Enabled enabled;
  enabled.waveform = true;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    prefs.waveform_search_type = kind.type;
    prefs.subset_search = kind.subset_search;
    prefs.similar_careful = kind.careful;
    const AudioSearchSettings settings = audio_search_settings(prefs);
    auto outcome = search(enabled);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_TRUE(std::holds_alternative<AudioGroups>(*outcome));
    const AudioGroups& audio = std::get<AudioGroups>(*outcome);
    EXPECT_EQ(audio.reason, settings.reason);

    // The whole files of each group and every clip, against the corpus's list.
    Grouping grouping;
    std::set<std::string> grouped_clips;
    for (const auto& group : audio.groups) {
      // A group with a single whole file is a container with its clips and not a set of copies, so
      // it stays out of the grouping, though its clips still count.
      if (group.whole_files.size() >= 2) grouping.insert(names_of(group.whole_files));
      for (const auto& clip : group.clips) grouped_clips.insert(name_of(clip));
    }
    EXPECT_EQ(grouping, expected_grouping(world->files, kind.column));
    EXPECT_EQ(grouped_clips, kind.type == WaveformSearchType::Exact ? std::set<std::string>{} : clips);

    // The marked groups lead the new grouping: one keeper first, the reason on the whole files,
    // Subset on the clips, and in the Similar kind each whole file alike to another by 80 % or more.
    ASSERT_GE(source.records.size(), audio.groups.size());
    // Records outside the audio groups may follow in source.records, so only the first
    // audio.groups.size() entries are paired with a snapshot by index.
    for (std::size_t g = 0; g < audio.groups.size(); ++g) {
      const auto& snapshot = audio.groups[g];
      const sources::RecordGroup& marked = source.records[g];
      ASSERT_EQ(marked.size(), snapshot.whole_files.size() + snapshot.clips.size());
      EXPECT_TRUE(marked.front().algorithm.contains(Algorithm::Keep)) << name_of(marked.front());
      for (std::size_t i = 0; i < marked.size(); ++i) {
        const FileRecord& r = marked[i];
        // Whole files come before clips: with three whole files and one clip, indices 0 to 2 are
        // whole files and index 3 is the clip.
        const bool clip = i >= snapshot.whole_files.size();
        if (i > 0) {
          EXPECT_FALSE(r.algorithm.contains(Algorithm::Keep)) << name_of(r);
        }
        if (clip) {
          EXPECT_TRUE(r.algorithm.contains(Algorithm::Subset)) << name_of(r);
        }
        // A lone whole file that merely holds clips is a copy of nothing, so it is not required to
        // carry the reason.
        if (!clip && snapshot.whole_files.size() >= 2) {
          EXPECT_TRUE(r.algorithm.contains(settings.reason)) << name_of(r);
        }
        if (clip || kind.type != WaveformSearchType::Similar) continue;
        // The text lists id:percent pairs, so 1042:97.3,2210:88 gives a best of 97.3. A record
        // without the text stays at 0 and fails the check.
        double best = 0;
        const std::string text{r.data.find("__velmara_similarity").value_or("")};
        std::stringstream entries(text);
        for (std::string entry; std::getline(entries, entry, ',');)
          best = std::max(best, std::stod(entry.substr(entry.find(':') + 1)));
        EXPECT_GE(best, 80) << name_of(r) << ": " << text;
      }
    }

    // The source is measured identical to each of its lossless copies.
    if (kind.type == WaveformSearchType::Similar) {
      // The likeness text names other records by id, so this map has to cover all groups before
      // the text is read.
      std::map<std::uint64_t, std::string> names;
      const FileRecord* source_wav = nullptr;
      for (const auto& group : source.records) {
        for (const auto& r : group) {
          names[r.id] = name_of(r);
          if (name_of(r) == "source.wav") source_wav = &r;
        }
      }
      ASSERT_NE(source_wav, nullptr);
      std::map<std::string, std::string> lossless;
      std::stringstream entries{std::string(source_wav->data.find("__velmara_similarity").value_or(""))};
      for (std::string entry; std::getline(entries, entry, ',');) {
        const std::string& other = names[std::stoull(entry.substr(0, entry.find(':')))];
        // Keeps only the copies that the exact column labels src; lossy copies may also appear in
        // the text, but their percentages are not fixed here. An id missing from the map yields an
        // empty name, on which at() throws.
        if (world->files_by_name.at(other)->group.at("exact") == "src")
          lossless[other] = entry.substr(entry.find(':') + 1);
      }
      EXPECT_EQ(lossless, (std::map<std::string, std::string>{{"source.aif", "100"},
                                                              {"source.flac", "100"},
                                                              {"source.wv", "100"},
                                                              {"source_24bit.wav", "100"}}));
    }

    // Each clip lies in a copy of the source, whichever copy measured closest, at its offset.
    std::vector<const FileRecord*> records;
    // The pointers go into source.records, which stays untouched until the next search.
    for (const auto& group : source.records) {
      for (const auto& record : group) records.push_back(&record);
    }
    std::set<std::string> measured;
    for (const auto& clip : found_clips(records, prefs, world->context, world->events)) {
      measured.insert(clip.clip);
      EXPECT_TRUE(clip.container.starts_with("source")) << clip.clip << " in " << clip.container;
      EXPECT_NEAR(clip.offset_s, std::stod(note_value(clip.clip, "clip@")), 0.035) << clip.clip;
    }
    // Both routes must name the same clips; for Exact both sets are empty.
    EXPECT_EQ(measured, grouped_clips);
  }
}

TEST_F(AudioCorpusTest, SimilarSearchOverTheFolder) {
  // The folder walk takes the WAV, AIFF, FLAC and WavPack files; the Similar groups of those.
  const auto readable = [](const std::string& name) {
    const std::string ext = fs::path(name).extension().string();
    return ext == ".wav" || ext == ".aif" || ext == ".flac" || ext == ".wv";
  };
  std::vector<CorpusFile> in_folder;
  for (const auto& f : world->files) {
    if (readable(f.name)) in_folder.push_back(f);
  }
  prefs.waveform_search_type = WaveformSearchType::Similar;
  Enabled enabled;
  enabled.waveform = true;
  // Passing folders makes the run walk them, where the fixture's search passes nullopt and reads
  // the database. The source is still default-constructed at this point and gets its records from
  // the walk.
  const std::optional<std::vector<std::string>> folders{{world->library().string()}};
  auto outcome = run_search(world->events, source, enabled, prefs, folders, &world->context);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(std::holds_alternative<AudioGroups>(*outcome));
  // No size filter here, unlike in the test of every kind: a group with one whole file would show
  // up as a difference.
  Grouping grouping;
  for (const auto& group : std::get<AudioGroups>(*outcome).groups)
    grouping.insert(names_of(group.whole_files));
  // Without the clip search the two clips, copies of each other, are a group of their own.
  Grouping expected = expected_grouping(in_folder, "similar");
  // The noted clips go in as one set of names, which is exactly one more expected group.
  expected.insert(noted("clip@"));
  EXPECT_EQ(grouping, expected);
  // Counts the ungrouped records too, so a readable file that was lost, listed twice or joined by
  // one of another format changes the total.
  std::size_t records = 0;
  for (const auto& group : source.records) records += group.size();
  EXPECT_EQ(records, in_folder.size());
}

// One search runs the four checks together. For each, the marked names must equal the noted ones,
// which catches false findings as well as missed ones, and then the saved values are compared.
TEST_F(AudioCorpusTest, DeepCleanFindingsAndValues) {
  Enabled enabled;
  enabled.dual_mono = true;
  enabled.silent = true;
  enabled.trim = true;
  enabled.downsample = true;
  ASSERT_TRUE(search(enabled));
  const auto records = by_name();
  // by_name holds one entry per name, so equal sizes show that no corpus file is missing before
  // at() looks them up.
  ASSERT_EQ(records.size(), world->files.size());

  EXPECT_EQ(marked(Algorithm::DualMono), noted("dual_mono"));
  EXPECT_EQ(records.at("dual_mono.wav")->dual_mono, sources::DualMonoVerdict::Yes);
  // The verdict is recorded for a file that passes the check too, although such a file gets no
  // mark.
  EXPECT_EQ(records.at("wide_stereo.wav")->dual_mono, sources::DualMonoVerdict::No);

  EXPECT_EQ(marked(Algorithm::Silent), noted("silent"));
  // Digital silence has a peak of zero, whose level in decibels is minus infinity.
  EXPECT_EQ(records.at("silent.wav")->data.find("__velmara_peak"), "-inf");

  EXPECT_EQ(marked(Algorithm::TrimSilence), noted("trim="));
  for (const auto& name : noted("trim=")) {
    EXPECT_EQ(records.at(name)->data.find("__velmara_trim"), note_value(name, "trim=")) << name;
  }

  EXPECT_EQ(marked(Algorithm::Downsample), noted("downsample="));
  for (const auto& name : noted("downsample=")) {
    const std::string text{records.at(name)->data.find("__velmara_downsample").value_or("")};
    // Only the first field is compared, and the comma closes it: a noted 48000 does not accept a
    // text that starts with 480001.
    EXPECT_TRUE(text.starts_with(note_value(name, "downsample=") + ",")) << name << ": " << text;
  }
}

}  // namespace
}  // namespace velmara::search

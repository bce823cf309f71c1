// Duplicates and Similarity searches end to end as the page runs them: POST /invoke/open_db and
// /invoke/search over a real loopback connection to the page server, the real router and command table, a
// generated Soundminer library whose files exist on disk, and the status events on the page's WebSocket;
// and what those searches store and send, and what a downsample writes, pinned by digest.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "audio/codecs/codec.h"
#include "audio/rewrite/downsample.h"
#include "commands/command_table.h"
#include "commands/router.h"
#include "fingerprint/compare.h"
#include "fingerprint/fingerprint_blob.h"
#include "shell/page_server.h"
#include "sqlite/connection.h"
#include "store/store_open.h"
#include "support/audio_files.h"
#include "support/fake_soundminer.h"
#include "support/running_page_server.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::commands {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

class ServerSink : public core::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    if (auto* server = server_.load()) server->emit(event, payload);
  }
  void emit_written(std::string_view event, std::string_view payload) override {
    if (auto* server = server_.load()) server->emit_written(event, payload);
  }
  void emit_written_all(std::span<const core::WrittenEvent> events) override {
    if (auto* server = server_.load()) server->emit_written_all(events);
  }
  std::atomic<shell::PageServer*> server_{nullptr};
};

// File paths of the metadata table, by recid.
std::map<std::int64_t, std::string> stored_paths(const std::filesystem::path& file) {
  std::map<std::int64_t, std::string> paths;
  sqlite::OpenOptions read_only;
  read_only.read_only = true;
  auto db = sqlite::Connection::open(file, read_only);
  EXPECT_TRUE(db) << db.error().message;
  if (!db) return paths;
  auto stmt = db->prepare("SELECT recid, FilePath FROM justinmetadata");
  EXPECT_TRUE(stmt) << stmt.error().message;
  if (!stmt) return paths;
  for (auto row = stmt->step(); row && *row; row = stmt->step())
    paths[stmt->column_int(0)] = stmt->column_text(1);
  return paths;
}

class SearchOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<CommandTable>();
    register_search_commands(*table);
    register_audio_commands(*table);
    register_soundminer_commands(*table);
    context_ = std::make_shared<CommandContext>();
    context_->events = &events_;
    context_->state = std::make_shared<SharedAppState>();
    context_->runtime = page_server_.runtime().get_executor();
    context_->blocking = blocking_.get_executor();
    router_.emplace(table, context_, page_server_.runtime().get_executor(),
                    page_server_.runtime().get_executor());
    shell::PageServerHandlers handlers;
    handlers.invoke = [this](std::string name, std::optional<Json> payload, shell::InvokeReply reply) {
      return router_->invoke(Invocation{std::move(name), std::move(payload)}, std::move(reply));
    };
    auto started = page_server_.start(std::move(handlers), {}, 4);
    ASSERT_TRUE(started) << started.error().message;
    auto launched = page_server_.launch();
    ASSERT_TRUE(launched) << launched.error().message;
    events_.server_ = &page_server_.server();
  }
  void TearDown() override {
    events_.server_ = nullptr;
    page_server_.stop();
    blocking_.join();
    if (store_pool_) store::close_and_wait(store_pool_);
  }

  // A saved-data store in the test folder for the commands; TearDown closes it.
  void open_store() {
    auto opened = store::open_pool_and_migrate(temp_.path() / "velmara.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    store_pool_ = opened->pool;
    store_state_.emplace(*opened);
    store_.emplace(store::system_store_context(*store_state_, &events_));
    store_->app_data_dir = temp_.path() / "appdata";
    context_->store = &*store_;
  }

  // POST /invoke/<name> with the body as written; the status and the JSON reply.
  std::pair<unsigned, Json> invoke(const std::string& name, const std::string& body) {
    auto [status, reply] = page_server_.invoke(name, body);
    return {status, Json::parse(reply)};
  }

  ServerSink events_;
  asio::thread_pool blocking_{2};
  test_support::RunningPageServer page_server_;
  std::shared_ptr<CommandContext> context_;
  std::optional<Router> router_;
  test_support::TempDir temp_;
  store::PoolHandle store_pool_;
  std::optional<store::VelmaraState> store_state_;
  std::optional<store::StoreContext> store_;
};

constexpr const char* kEnabled = R"({"basic": true, "invalidpath": true, "filename": false,
  "filetags": false, "audiosuite": false, "waveform": false, "duration": false, "min_dur": 0,
  "dbcompare": false, "compare_db": "", "dual_mono": false})";

// The page's preferences as it sends them: the search fields among keys the back end skips.
std::string preferences(const std::string& extra = "") {
  return R"({"columns": ["Filename"], "match_criteria": ["Filename"], "ignore_filetype": false,
    "tags": [], "autoselects": [], "waveform_search_type": "Exact", "fetch_waveforms": false,
    "similarity_threshold": 80, "batch_size": 100, "safe_folders": [], "safe_playlists": false,
    "theme": "dark", "preservation_order": [
      {"column": "Pathname", "operator": "Contains", "variable": "Set 000"},
      {"column": "SampleRate", "operator": "Largest", "variable": ""}])" +
         extra + "}";
}

TEST_F(SearchOverHttp, DuplicatesSearchOfAGeneratedLibrary) {
  const auto file = temp_.path() / "Generated.sqlite";
  test_support::LibraryShape shape;
  shape.records = 1200;
  shape.copy_every = 3;
  shape.root = (temp_.path() / "SFX").string();
  test_support::generate_soundminer_library(file, shape);
  const auto paths = stored_paths(file);
  ASSERT_EQ(paths.size(), 1200u);
  for (const auto& [recid, path] : paths) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  // One copy's file is gone: it must come back as missing, never as the keeper.
  const std::string gone = paths.begin()->second;
  std::filesystem::remove(gone);

  // The page listens before it searches.
  asio::io_context client;
  auto page = page_server_.open_page(client);
  ASSERT_TRUE(page_server_.await_pages(1));

  auto [opened_status, name] =
      invoke("open_db", Json{{"url", "sqlite://" + file.string()}, {"isCompare", false}}.dump());
  ASSERT_EQ(opened_status, 200u) << name;
  EXPECT_EQ(name, "Generated");

  auto [status, groups] = invoke(
      "search", fmt::format(R"({{"enabled": {}, "pref": {}, "folders": null}})", kEnabled, preferences()));
  ASSERT_EQ(status, 200u) << groups;
  ASSERT_TRUE(groups.is_array());

  // Every record comes back once; each group of copies has one keeper, which exists on disk.
  std::size_t records = 0, copy_groups = 0;
  bool gone_seen = false;
  for (const Json& group : groups) {
    records += group.size();
    for (const Json& record : group) {
      const std::string path =
          record["path"].get<std::string>() + "/" + record["filename"].get<std::string>();
      if (path == gone) {
        gone_seen = true;
        EXPECT_NE(std::find(record["algorithm"].begin(), record["algorithm"].end(), "InvalidPath"),
                  record["algorithm"].end());
      }
    }
    if (group.size() < 2) continue;
    ++copy_groups;
    std::size_t keepers = 0;
    for (const Json& record : group) {
      const auto& reasons = record["algorithm"];
      if (std::find(reasons.begin(), reasons.end(), "Keep") != reasons.end()) ++keepers;
    }
    EXPECT_EQ(keepers, 1u) << group.dump();
    const Json& keeper = group[0];
    EXPECT_NE(std::find(keeper["algorithm"].begin(), keeper["algorithm"].end(), "Keep"),
              keeper["algorithm"].end());
    EXPECT_TRUE(std::filesystem::exists(keeper["path"].get<std::string>() + "/" +
                                        keeper["filename"].get<std::string>()));
    EXPECT_TRUE(keeper.contains("why")) << keeper.dump();
  }
  EXPECT_EQ(records, 1200u);
  EXPECT_TRUE(gone_seen);
  // 400 copies of names among the first records: many groups of two or more.
  EXPECT_GT(copy_groups, 100u);

  // The page saw the run's progress on its socket, the closing line included.
  bool finishing = false;
  beast::flat_buffer frame;
  std::function<void()> read_next = [&] {
    page.async_read(frame, [&](beast::error_code error, std::size_t) {
      if (error) return;
      Json event = Json::parse(beast::buffers_to_string(frame.data()), nullptr, false);
      frame.consume(frame.size());
      if (event.value("event", "") == "search-sub-status" && event["payload"]["stage"] == "Final Checks" &&
          event["payload"]["progress"] == 30) {
        finishing = true;
        return;
      }
      read_next();
    });
  };
  read_next();
  client.run_for(10s);
  EXPECT_TRUE(finishing);
}

TEST_F(SearchOverHttp, RepeatedKeysInTheBodyAreRefused) {
  auto [status, message] = invoke("search", fmt::format(R"({{"enabled": {}, "pref": {}}})", kEnabled,
                                                        preferences(R"(, "batch_size": 5)")));
  EXPECT_EQ(status, 400u);
  EXPECT_EQ(message, "invalid args `pref` for command `search`: duplicate field `batch_size`");
  auto [bad_status, bad] = invoke("search", "{\"enabled\": ");
  EXPECT_EQ(bad_status, 400u);
  EXPECT_EQ(bad, "invalid JSON body");
}

// Similarity over files made with sox, with the saved audio data open: Exact groups the same
// samples in two containers, Similar adds the quieter copy with its likeness to each copy, and
// re-ranking the Similar groups under a new Keep Order changes only the keeper.
TEST_F(SearchOverHttp, SimilaritySearchesOfGeneratedFilesAndTheirReRanking) {
  ASSERT_NO_FATAL_FAILURE(open_store());

  const auto sfx = temp_.path() / "SFX";
  std::filesystem::create_directories(sfx);
  const std::string sound = (sfx / "Sound.wav").string();
  const std::vector<std::pair<std::string, std::string>> files{
      {"Sound.wav", "sox -n -r 44100 -c 1 -b 16 {} synth 6 sine 200-3000 tremolo 3 80"},
      {"Sound.flac", "sox " + sound + " {}"},
      {"Quieter.wav", "sox " + sound + " {} vol -6dB"},
      {"Other.wav", "sox -n -r 44100 -c 1 -b 16 {} synth 6 square 80-160 tremolo 7 60"},
  };
  test_support::SoundminerDatabase db(temp_.path() / "Library.sqlite");
  for (const auto& [name, command] : files) {
    const std::string path = (sfx / name).string();
    test_support::run_command(fmt::format(fmt::runtime(command + " 2>/dev/null"), path));
    ASSERT_TRUE(std::filesystem::exists(path)) << command;
    test_support::SoundminerRow row;
    row.filepath = path;
    row.channels = 1;
    row.samplerate = 44100;
    db.add(row);
  }
  ASSERT_EQ(invoke("open_db", Json{{"url", db.url()}, {"isCompare", false}}.dump()).first, 200u);

  Json enabled = Json::parse(kEnabled);
  enabled["basic"] = false;
  enabled["waveform"] = true;
  const auto search = [&](const std::string& type) {
    Json prefs = Json::parse(preferences());
    prefs["waveform_search_type"] = type;
    prefs["fetch_waveforms"] = true;
    return invoke("search", Json{{"enabled", enabled}, {"pref", prefs}, {"folders", nullptr}}.dump());
  };
  // File names of each group, and the group of two or more.
  const auto names = [](const Json& groups) {
    std::vector<std::vector<std::string>> out;
    for (const Json& group : groups) {
      out.emplace_back();
      for (const Json& record : group) out.back().push_back(record["filename"]);
    }
    return out;
  };
  using Names = std::vector<std::vector<std::string>>;

  auto [exact_status, exact] = search("Exact");
  ASSERT_EQ(exact_status, 200u) << exact;
  EXPECT_EQ(names(exact), (Names{{"Sound.wav", "Sound.flac"}, {"Quieter.wav"}, {"Other.wav"}}));
  EXPECT_EQ(exact[0][0]["algorithm"], Json::array({"Waveforms", "Keep"}));
  EXPECT_EQ(exact[0][1]["algorithm"], Json::array({"Waveforms"}));
  EXPECT_FALSE(exact[0][0].contains("matches"));

  auto [similar_status, similar] = search("Similar");
  ASSERT_EQ(similar_status, 200u) << similar;
  ASSERT_EQ(similar.size(), 2u) << similar;
  ASSERT_EQ(similar[0].size(), 3u) << similar;
  EXPECT_EQ(similar[1][0]["filename"], "Other.wav");
  for (const Json& record : similar[0]) {
    EXPECT_EQ(record["algorithm"].back(), "SimilarAudio") << record;
    ASSERT_TRUE(record.contains("matches")) << record;
    EXPECT_EQ(record["matches"].size(), 2u) << record;
    for (const auto& [id, percent] : record["matches"].items()) {
      EXPECT_NE(id, std::to_string(record["id"].get<std::uint64_t>()));
      EXPECT_GE(percent.get<double>(), 80) << record;
    }
  }

  const Json order =
      Json::array({{{"column", "Filename"}, {"operator", "Contains"}, {"variable", "Quieter"}}});
  auto [reranked_status, reranked] = invoke("rerank_results", Json{{"preservationOrder", order}}.dump());
  ASSERT_EQ(reranked_status, 200u) << reranked;
  ASSERT_EQ(reranked.size(), 1u) << reranked;  // only the audio groups are re-ranked
  ASSERT_EQ(reranked[0].size(), 3u);
  EXPECT_EQ(reranked[0][0]["filename"], "Quieter.wav");
  EXPECT_EQ(reranked[0][0]["algorithm"], Json::array({"Keep", "SimilarAudio"}));
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(reranked[0][i]["algorithm"], Json::array({"SimilarAudio"}));
  EXPECT_EQ(reranked[0][0]["matches"].size(), 2u);
}

// Soundminer writes the record in NFC while the file copied from a Mac is named in NFD: the
// missing-file check finds it, the Exact search groups it with its byte copy, and its waveform
// is drawn from the text the page holds. The record keeps its text.
TEST_F(SearchOverHttp, AFileSpelledOtherwiseOnDiskIsFoundGroupedAndDrawn) {
  ASSERT_NO_FATAL_FAILURE(open_store());

  const auto sfx = temp_.path() / "SFX";
  std::filesystem::create_directories(sfx);
  const std::string on_disk = (sfx / "Cafe\u0301 Cre\u0300me.wav").string();
  const std::string stored = (sfx / "Caf\u00e9 Cr\u00e8me.wav").string();
  test_support::run_command(
      fmt::format("sox -n -r 44100 -c 1 -b 16 '{}' synth 6 sine 200-3000 tremolo 3 80 2>/dev/null", on_disk));
  ASSERT_TRUE(std::filesystem::exists(on_disk));
  std::filesystem::copy_file(on_disk, sfx / "Copy.wav");
  test_support::SoundminerDatabase db(temp_.path() / "Library.sqlite");
  for (const std::string& path : {stored, (sfx / "Copy.wav").string()}) {
    test_support::SoundminerRow row;
    row.filepath = path;
    row.channels = 1;
    row.samplerate = 44100;
    db.add(row);
  }
  ASSERT_EQ(invoke("open_db", Json{{"url", db.url()}, {"isCompare", false}}.dump()).first, 200u);

  Json enabled = Json::parse(kEnabled);
  enabled["basic"] = false;
  enabled["waveform"] = true;
  Json prefs = Json::parse(preferences());
  auto [status, groups] =
      invoke("search", Json{{"enabled", enabled}, {"pref", prefs}, {"folders", nullptr}}.dump());
  ASSERT_EQ(status, 200u) << groups;
  ASSERT_EQ(groups.size(), 1u) << groups;
  ASSERT_EQ(groups[0].size(), 2u) << groups;
  for (const Json& record : groups[0]) {
    const auto& reasons = record["algorithm"];
    EXPECT_EQ(std::find(reasons.begin(), reasons.end(), "InvalidPath"), reasons.end()) << record;
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "Waveforms"), reasons.end()) << record;
  }
  EXPECT_EQ(stored_paths(db.file()).begin()->second, stored);

  auto [drawn_status, waveform] = invoke("get_waveform", Json{{"path", stored}}.dump());
  EXPECT_EQ(drawn_status, 200u) << waveform;
  EXPECT_TRUE(waveform.is_object()) << waveform;
}

// Soundminer is handed the file the disk holds, whichever Unicode spelling the page sends.
TEST_F(SearchOverHttp, SendToSoundminerHandsOverTheFileUnderTheSpellingOnDisk) {
  test_support::FakeSoundminer soundminer;
  const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* config_before = std::getenv("XDG_CONFIG_HOME");
  const std::string config_text = config_before ? config_before : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ::setenv("XDG_CONFIG_HOME", (soundminer.folder() / "config").c_str(), 1);
  soundminer.start();
  const auto sfx = temp_.path() / "SFX";
  std::filesystem::create_directories(sfx);
  const std::string on_disk = (sfx / "Cafe\u0301.wav").string();
  std::ofstream(on_disk) << "x";
  const std::string elsewhere = "/media/me/Drive/sfx/gone.wav";  // not on disk: sent as it is
  auto [status, reply] =
      invoke("soundminer_add_to_ram",
             Json{{"paths", {(sfx / "Caf\u00e9.wav").string(), elsewhere}}, {"clearFirst", true}}.dump());
  ::setenv("PATH", path_before.c_str(), 1);
  if (config_before) {
    ::setenv("XDG_CONFIG_HOME", config_text.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_EQ(status, 200u) << reply;
  const auto added = soundminer.calls("add_to_ram_database");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["params"]["arguments"]["file_paths"], nlohmann::json::array({on_disk, elsewhere}));
}

namespace fs = std::filesystem;
using test_support::Bytes;

uint64_t digest_of(std::string_view bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

std::string hex(uint64_t digest) {
  return fmt::format("{:#018x}", digest);
}

// Notes that change every 0.1 s over soft noise, `channels` alike unless `differ`, in [-1, 1).
std::vector<std::vector<double>> tune(uint32_t rate, double seconds, std::size_t channels, uint64_t seed,
                                      bool differ = false) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<std::vector<double>> out(channels, std::vector<double>(frames));
  uint64_t state = seed * 6364136223846793005ull + 1442695040888963407ull;
  double hz = 440.0, phase = 0.0;
  const std::size_t step = rate / 10;
  for (std::size_t i = 0; i < frames; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    if (i % step == 0) hz = 300.0 + static_cast<double>(state >> 40) / 16777216.0 * 1700.0;
    phase += 2.0 * M_PI * hz / rate;
    const double hiss = 0.04 * (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5);
    for (std::size_t c = 0; c < channels; ++c)
      out[c][i] = 0.55 * std::sin(phase * (differ ? 1.0 + 0.5 * static_cast<double>(c) : 1.0)) + hiss;
  }
  return out;
}

std::vector<std::vector<double>> scaled(std::vector<std::vector<double>> signal, double gain) {
  for (auto& channel : signal)
    for (double& v : channel) v *= gain;
  return signal;
}

std::vector<std::vector<double>> cut(const std::vector<std::vector<double>>& signal, uint32_t rate,
                                     double from, double to) {
  std::vector<std::vector<double>> out;
  for (const auto& channel : signal)
    out.emplace_back(channel.begin() + static_cast<std::ptrdiff_t>(from * rate),
                     channel.begin() + static_cast<std::ptrdiff_t>(to * rate));
  return out;
}

int64_t quantised(double v, int bits) {
  const double full = std::ldexp(1.0, bits - 1);
  return std::clamp<int64_t>(std::lround(v * full), static_cast<int64_t>(-full),
                             static_cast<int64_t>(full - 1));
}

// Interleaved integer samples of `bits` (8 unsigned, as WAV keeps them), or 32-bit floats.
Bytes interleaved(const std::vector<std::vector<double>>& signal, int bits, bool is_float, bool big_endian) {
  Bytes out;
  for (std::size_t i = 0; i < signal[0].size(); ++i)
    for (const auto& channel : signal) {
      uint32_t value = 0;
      if (is_float)
        value = std::bit_cast<uint32_t>(static_cast<float>(channel[i]));
      else if (bits == 8)
        value = static_cast<uint32_t>(quantised(channel[i], 8) + 128);
      else
        value = static_cast<uint32_t>(quantised(channel[i], bits));
      const int width = is_float ? 4 : bits / 8;
      for (int b = 0; b < width; ++b)
        out.push_back(static_cast<uint8_t>(value >> (8 * (big_endian ? width - 1 - b : b))));
    }
  return out;
}

Bytes wav_of(const std::vector<std::vector<double>>& signal, uint32_t rate, int bits, bool is_float = false) {
  const auto channels = static_cast<uint16_t>(signal.size());
  return test_support::riff_image(
      {{"fmt ", test_support::wav_fmt(is_float ? 3 : 1, channels, rate, static_cast<uint16_t>(bits))},
       {"data", interleaved(signal, bits, is_float, false)}});
}

Bytes aiff_of(const std::vector<std::vector<double>>& signal, uint32_t rate) {
  const auto frames = static_cast<uint32_t>(signal[0].size());
  return test_support::form_image(
      {{"COMM", test_support::aiff_comm(static_cast<uint16_t>(signal.size()), frames, 16, rate)},
       {"SSND", test_support::aiff_ssnd(interleaved(signal, 16, false, true))}});
}

// FLAC and WavPack through the codecs' own encoders, from the integer samples of `bits`.
void encode(const fs::path& path, const std::vector<std::vector<double>>& signal, uint32_t rate, int bits) {
  codecs::AudioBuffer buffer;
  buffer.sample_rate = rate;
  buffer.channels = static_cast<uint16_t>(signal.size());
  buffer.sample_format = bits == 24 ? codecs::SampleFormat::Int24 : codecs::SampleFormat::Int16;
  for (const auto& channel : signal) {
    std::vector<float> samples(channel.size());
    for (std::size_t i = 0; i < channel.size(); ++i)
      samples[i] =
          static_cast<float>(static_cast<double>(quantised(channel[i], bits)) / std::ldexp(1.0, bits - 1));
    buffer.data.push_back(std::move(samples));
  }
  auto codec = codecs::codec_for_path(path);
  ASSERT_TRUE(codec);
  auto written = (*codec)->encode_file(&buffer, path);
  ASSERT_TRUE(written) << written.error().message;
}

std::string page_defaults_text() {
  std::ifstream in(VELMARA_PAGE_SEARCH_DEFAULTS, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a user's library is left holding and what the page is sent, pinned by digest: the saved
// audio data (fingerprint and outline blobs, audio hashes, dual-mono verdicts) of files in every
// native format, the replies of the Exact, Similar, Careful and Subset searches over them and of
// a Duplicates search over a generated library, the comparison's own matches, and the bytes a
// downsample writes. Each digest
// is XXH3-64 of those bytes; a change that is meant only to be faster must leave all of them.
class StoredBytes : public SearchOverHttp {
 protected:
  void SetUp() override {
    SearchOverHttp::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_store());
    page_ = Json::parse(page_defaults_text());
  }

  // The search reply's bytes, the library's folder written as @ROOT@.
  std::string search(const char* kind, const Json& changes = Json::object()) {
    Json pref = page_[kind]["pref"];
    pref.update(changes);
    const Json body{{"enabled", page_[kind]["enabled"]}, {"pref", pref}, {"folders", nullptr}};
    auto [status, reply] = page_server_.invoke("search", body.dump());
    EXPECT_EQ(status, 200u) << reply;
    const std::string root = sfx().string();
    for (std::size_t at = reply.find(root); at != std::string::npos; at = reply.find(root, at))
      reply.replace(at, root.size(), "@ROOT@");
    return reply;
  }

  void open(const fs::path& database) {
    auto [status, reply] = page_server_.invoke(
        "open_db", Json{{"url", "sqlite://" + database.string()}, {"isCompare", false}}.dump());
    ASSERT_EQ(status, 200u) << reply;
  }

  // The saved data of every file, by file name: its fingerprint blob, and the fingerprint, audio
  // hash, outline and verdict as one text.
  struct Saved {
    std::vector<uint8_t> fingerprint;
    std::string bytes;
  };
  std::map<std::string, Saved> saved_data() {
    std::map<std::string, Saved> rows;
    sqlite::OpenOptions read_only;
    read_only.read_only = true;
    auto db = sqlite::Connection::open(temp_.path() / "velmara.sqlite", read_only);
    EXPECT_TRUE(db) << db.error().message;
    if (!db) return rows;
    auto stmt = db->prepare(
        "SELECT f.path, f.fingerprint, f.audio_hash, f.dual_mono, l.data FROM files AS f "
        "LEFT JOIN levels AS l ON l.path = f.path");
    EXPECT_TRUE(stmt) << stmt.error().message;
    if (!stmt) return rows;
    for (auto row = stmt->step(); row && *row; row = stmt->step()) {
      Saved saved;
      for (int column : {1, 2, 4}) {
        const auto blob = stmt->column_blob(column);
        if (column == 1) saved.fingerprint.assign(blob.begin(), blob.end());
        saved.bytes += fmt::format("{}:", blob.size());
        saved.bytes.append(reinterpret_cast<const char*>(blob.data()), blob.size());
      }
      saved.bytes += fmt::format("|{}", stmt->column_int(3));
      rows[fs::path(stmt->column_text(0)).filename().string()] = std::move(saved);
    }
    return rows;
  }

  fs::path sfx() const { return temp_.path() / "SFX"; }

  Json page_;
};

TEST_F(StoredBytes, SavedDataSearchRepliesAndDownsamplesKeepTheirDigests) {
  fs::create_directories(sfx());
  const auto a = tune(44100, 5.0, 1, 1);
  const auto b = tune(96000, 3.0, 2, 2, true);
  const auto c = tune(48000, 4.0, 2, 3);
  const auto d = tune(22050, 3.0, 1, 4);
  struct File {
    std::string name;
    uint32_t rate;
    std::function<void(const fs::path&)> write;
  };
  auto wav = [](std::vector<std::vector<double>> s, uint32_t rate, int bits, bool is_float = false) {
    return [=](const fs::path& path) { test_support::write_file(path, wav_of(s, rate, bits, is_float)); };
  };
  auto coded = [](std::vector<std::vector<double>> s, uint32_t rate, int bits) {
    return [=](const fs::path& path) { encode(path, s, rate, bits); };
  };
  const std::vector<File> files{
      {"Tune A.wav", 44100, wav(a, 44100, 16)},
      {"Tune A.flac", 44100, coded(a, 44100, 16)},
      {"Tune A quieter.wav", 44100, wav(scaled(a, 0.5), 44100, 16)},
      {"Tune A clip.wav", 44100, wav(cut(a, 44100, 1.5, 3.7), 44100, 16)},
      {"Tune B 96k.wav", 96000, wav(b, 96000, 24)},
      {"Tune B 96k.wv", 96000, coded(b, 96000, 24)},
      {"Tune B 96k.flac", 96000, coded(scaled(b, 0.8), 96000, 24)},
      {"Tune C.aif", 48000, [&](const fs::path& path) { test_support::write_file(path, aiff_of(c, 48000)); }},
      {"Tune C float.wav", 48000, wav(c, 48000, 32, true)},
      {"Tune C 16.wv", 48000, coded(c, 48000, 16)},
      {"Tune D 8bit.wav", 22050, wav(d, 22050, 8)},
      {"Other.wav", 44100, wav(tune(44100, 4.0, 1, 5), 44100, 16)},
  };
  test_support::SoundminerDatabase db(temp_.path() / "Library.sqlite");
  for (const File& file : files) {
    ASSERT_NO_FATAL_FAILURE(file.write(sfx() / file.name));
    test_support::SoundminerRow row;
    row.filepath = (sfx() / file.name).string();
    row.samplerate = file.rate;
    db.add(row);
  }
  ASSERT_NO_FATAL_FAILURE(open(db.file()));

  // Exact first, as a user searches; then Similar in its two speeds and Subset.
  const std::pair<std::string, uint64_t> replies[] = {
      {search("audio_exact"), 0xaa97d37b6e7dd7b6},
      {search("audio_similar"), 0x586eecd55fab5360},
      {search("audio_similar", {{"similar_careful", true}}), 0x586eecd55fab5360},
      {search("audio_similar", {{"waveform_search_type", "Subset"}}), 0xcf0a1e5b3cb1f976},
      {search("audio_similar"), 0x586eecd55fab5360},  // a repeat: the saved data and the kept index
  };
  for (std::size_t i = 0; i < std::size(replies); ++i) {
    SCOPED_TRACE(fmt::format("reply {}: {}", i, replies[i].first.substr(0, 400)));
    EXPECT_EQ(hex(digest_of(replies[i].first)), hex(replies[i].second));
  }

  const std::map<std::string, uint64_t> saved{
      {"Tune A.wav", 0xd68fffce48c448bf},         {"Tune A.flac", 0xd68fffce48c448bf},
      {"Tune A quieter.wav", 0x82ab6ad4191fe9d4}, {"Tune A clip.wav", 0x5888503c2ec59181},
      {"Tune B 96k.wav", 0xce0d7342c1cfda54},     {"Tune B 96k.wv", 0xce0d7342c1cfda54},
      {"Tune B 96k.flac", 0x53782718c693e83a},    {"Tune C.aif", 0x3f3316bd6253eed4},
      {"Tune C float.wav", 0x42aace04acebc379},   {"Tune C 16.wv", 0x3f3316bd6253eed4},
      {"Tune D 8bit.wav", 0x3c67ac1563dcf664},    {"Other.wav", 0x87f03d5b67e1b24d},
  };
  const auto rows = saved_data();
  EXPECT_EQ(rows.size(), files.size());
  for (const auto& [name, digest] : saved) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(rows.contains(name));
    EXPECT_EQ(hex(digest_of(rows.at(name).bytes)), hex(digest));
  }

  // What the comparison measures, finer than the reply's percentages: every match of the saved
  // fingerprints (Fast, clips on, the page's limit), its kind, files, offset and the bits of its
  // bit error rate.
  std::vector<fingerprint::Fingerprint> prints;
  for (const auto& [name, saved] : rows)
    if (auto print = fingerprint::decode_fingerprint_blob(saved.fingerprint, 3)) prints.push_back(*print);
  fingerprint::FingerprintIndex index({.flips = 2});
  for (std::size_t slot = 0; slot < prints.size(); ++slot) index.add(prints[slot].view(), slot);
  std::string measured;
  for (const fingerprint::AudioMatch& match :
       fingerprint::compare_fingerprints(index, {.ber_limit = 0.2, .subset = true}))
    measured += fmt::format("{} {} {} {} {:016x}\n", static_cast<int>(match.kind), match.first, match.second,
                            match.offset, std::bit_cast<uint64_t>(match.ber));
  EXPECT_EQ(prints.size(), files.size());
  EXPECT_EQ(hex(digest_of(measured)), hex(0x31473a8c564528bd)) << measured;

  // Downsampled files, byte for byte: every integer width with and without dither, floats, AIFF, FLAC.
  const std::tuple<std::string, uint32_t, uint64_t> downsampled[] = {
      {"Tune B 96k.wav", 48000, 0x7ecc650d1fac8d52},   {"Tune A.wav", 32000, 0x676fba23b51a56f1},
      {"Tune C float.wav", 44100, 0xa787fcf8b1f34871}, {"Tune C.aif", 44100, 0x589f3c0e1fe66440},
      {"Tune D 8bit.wav", 16000, 0xa454e1040160a19a},  {"Tune B 96k.flac", 44100, 0x5bca9aa4dffef5fd},
  };
  for (const auto& [name, rate, digest] : downsampled) {
    SCOPED_TRACE(name);
    rewrite::DownsampleContext context{events_, 1};
    auto outcome = rewrite::downsample_file_job(context, {1, (sfx() / name).string(), rate}, 1);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_EQ(outcome->staged.size(), 1u);
    const Bytes bytes = test_support::read_file(outcome->staged[0].staged);
    fs::remove(outcome->staged[0].staged);
    EXPECT_EQ(hex(XXH3_64bits(bytes.data(), bytes.size())), hex(digest));
  }
}

// The Duplicates search with the page's defaults over a generated library whose records are as
// long as a real one's (descriptions and paths), on a drive that is not connected.
TEST_F(StoredBytes, DuplicatesReplyOfAGeneratedLibraryKeepsItsDigest) {
  test_support::LibraryShape shape;
  shape.records = 20000;
  shape.copy_every = 3;
  const fs::path database = temp_.path() / "Generated.sqlite";
  test_support::generate_soundminer_library(database, shape);
  ASSERT_NO_FATAL_FAILURE(open(database));
  const std::string reply = search("duplicates");
  EXPECT_GT(reply.size(), 20000u * 200);
  EXPECT_EQ(hex(digest_of(reply)), hex(0xcdad7b773e130247));
}

}  // namespace
}  // namespace velmara::commands

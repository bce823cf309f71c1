// What a user's library is left holding and what the page is sent, pinned by digest: the saved
// audio data (fingerprint and outline blobs, audio hashes, dual-mono verdicts) of files in every
// native format, the replies of the Exact, Similar, Careful and Subset searches over them and of
// a Duplicates search over a generated library, and the bytes a downsample writes. Each digest
// is XXH3-64 of those bytes; a change that is meant only to be faster must leave all of them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <boost/asio/thread_pool.hpp>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "audio/codecs/codec.h"
#include "audio/rewrite/downsample.h"
#include "commands/command_table.h"
#include "commands/router.h"
#include "shell/page_server.h"
#include "sqlite/connection.h"
#include "store/store_open.h"
#include "support/audio_files.h"
#include "support/running_page_server.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::Bytes;

class NullSink : public core::EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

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

class StoredBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<CommandTable>();
    register_search_commands(*table);
    auto context = std::make_shared<CommandContext>();
    context->events = &events_;
    context->state = std::make_shared<SharedAppState>();
    context->runtime = page_server_.runtime().get_executor();
    context->blocking = blocking_.get_executor();
    auto opened = store::open_pool_and_migrate(temp_.path() / "velmara.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    store_pool_ = opened->pool;
    store_state_.emplace(*opened);
    store_.emplace(store::system_store_context(*store_state_, &events_));
    store_->app_data_dir = temp_.path() / "appdata";
    context->store = &*store_;
    router_.emplace(table, context, page_server_.runtime().get_executor(),
                    page_server_.runtime().get_executor());
    shell::PageServerHandlers handlers;
    handlers.invoke = [this](std::string name, std::optional<Json> payload, shell::InvokeReply reply) {
      return router_->invoke(Invocation{std::move(name), std::move(payload)}, std::move(reply));
    };
    auto started = page_server_.start(std::move(handlers), {}, 4);
    ASSERT_TRUE(started) << started.error().message;
    auto launched = page_server_.launch();
    ASSERT_TRUE(launched) << launched.error().message;
    page_ = Json::parse(page_defaults_text());
  }
  void TearDown() override {
    page_server_.stop();
    blocking_.join();
    if (store_pool_) store::close_and_wait(store_pool_);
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

  // The saved data of every file, by file name: fingerprint, audio hash, verdict and outline.
  std::map<std::string, std::string> saved_data() {
    std::map<std::string, std::string> rows;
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
      std::string bytes;
      for (int column : {1, 2, 4}) {
        const auto blob = stmt->column_blob(column);
        bytes += fmt::format("{}:", blob.size());
        bytes.append(reinterpret_cast<const char*>(blob.data()), blob.size());
      }
      bytes += fmt::format("|{}", stmt->column_int(3));
      rows[fs::path(stmt->column_text(0)).filename().string()] = std::move(bytes);
    }
    return rows;
  }

  fs::path sfx() const { return temp_.path() / "SFX"; }

  NullSink events_;
  asio::thread_pool blocking_{2};
  test_support::RunningPageServer page_server_;
  std::optional<Router> router_;
  test_support::TempDir temp_;
  store::PoolHandle store_pool_;
  std::optional<store::VelmaraState> store_state_;
  std::optional<store::StoreContext> store_;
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
    EXPECT_EQ(hex(digest_of(rows.at(name))), hex(digest));
  }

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

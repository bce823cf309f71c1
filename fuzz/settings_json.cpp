// The search settings the page sends: JSON with repeated keys refused, the Preferences, Enabled
// and Keep Order readers, and a Keep Order ranking of a small group under the rules read.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/json_parse.h"
#include "preferences/keep_order.h"
#include "preferences/settings_reader.h"

using namespace velmara;
using namespace velmara::preferences;

namespace {

// Values that reach every kind a rule compares: empty, integer, durations, date-times, an
// impossible date and text that lower-cases beyond ASCII.
constexpr std::array<std::string_view, 8> kValues = {
    "", "12", "0:01.5", "0:01.45", "2020-01-02 03:04:05", "2021-02-30 00:00:00", "ÄBC ǅ", "M/S"};

RecordGroup sample_group(const Preferences& prefs) {
  RecordGroup group(4);
  for (std::size_t i = 0; i < group.size(); ++i) {
    sources::FileRecord& record = group[i];
    record.id = i + 1;
    record.path =
        "/Volumes/LIB " + std::to_string(i) + "/Rain_" + std::to_string(i % 2) + (i == 3 ? ".M.wav" : ".wav");
    record.root = "Rain";
    record.duration = std::string(kValues[(i + 2) % kValues.size()]);
    record.channels = static_cast<uint32_t>(i % 3);
    record.samplerate = i % 2 ? 48000 : 96000;
    for (std::size_t rule = 0; rule < prefs.preservation_order.size() && rule < 32; ++rule) {
      const PreservationLogic& logic = prefs.preservation_order[rule];
      record.data.set(logic.column,
                      i == 0 ? logic.variable : std::string(kValues[(i + rule) % kValues.size()]));
    }
  }
  return group;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_rule_value(text.substr(0, 64));
  auto json = app::parse_json_keeping_duplicates(text);
  if (!json) return 0;
  (void)read_enabled(*json);
  (void)read_rules(*json);
  auto prefs = read_preferences(*json);
  if (!prefs) return 0;
  RecordGroup group = sample_group(*prefs);
  rank_group(*prefs, group);
  return 0;
}

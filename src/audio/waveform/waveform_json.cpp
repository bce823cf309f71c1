/*
 * Turns a JSON trim request into a TrimRequest and a finished Waveform into its JSON reply.
 * read_trim_request settles the shape of the array or object first, then leaves the three values
 * to read_fields, which checks them in field order, so the first bad value decides the error.
 */
#include "audio/waveform/waveform_json.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/json_parse.h"
#include "app/json_scalars.h"

namespace velmara::waveform {

namespace {

constexpr std::array<std::string_view, 3> kFields = {"threshold_db", "pad", "gaps"};

Result<TrimRequest> read_fields(const Json& threshold_db, const Json& pad, const Json& gaps) {
  auto db = app::read_json_f64(threshold_db);
  if (!db) return tl::unexpected(db.error());
  auto seconds = app::read_json_f64(pad);
  if (!seconds) return tl::unexpected(seconds.error());
  auto flag = app::read_json_bool(gaps);
  if (!flag) return tl::unexpected(flag.error());
  return TrimRequest{*db, *seconds, *flag};
}

// JSON has no spelling for NaN or infinity.
Json number(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

}  // namespace

Result<TrimRequest> read_trim_request(const Json& value) {
  if (value.is_array()) {
    // The length is checked before the elements are indexed; a longer array is refused too.
    if (value.size() != kFields.size())
      return fail("invalid length {}, expected struct TrimRequest with 3 elements", value.size());
    return read_fields(value[0], value[1], value[2]);
  }
  if (!value.is_object()) return app::invalid_json_type(value, "struct TrimRequest");
  // Repeats are looked for before missing fields, so an object with pad twice and no gaps reports
  // the duplicate. A repeat of a key outside kFields is ignored.
  for (const auto& [key, item] : value.items()) {
    auto repeated = app::repeated_key_name(key);
    if (!repeated) continue;
    for (std::string_view field : kFields)
      if (*repeated == field) return fail("duplicate field `{}`", field);
  }
  // at() throws on an absent key, so presence is settled here first.
  for (std::string_view field : kFields)
    if (!value.contains(std::string(field))) return fail("missing field `{}`", field);
  return read_fields(value.at("threshold_db"), value.at("pad"), value.at("gaps"));
}

Json waveform_json(const Waveform& waveform) {
  Json lanes = Json::array();
  for (const WaveformLane& lane : waveform.lanes) lanes.push_back(Json{{"min", lane.min}, {"max", lane.max}});
  // Stays null without a preview, and the reply still carries the key.
  Json trim = nullptr;
  if (waveform.trim) {
    Json cuts = Json::array();
    for (const auto& [start, end] : waveform.trim->cuts)
      cuts.push_back(Json::array({number(start), number(end)}));
    trim = Json{{"cuts", std::move(cuts)},
                {"seconds_after", number(waveform.trim->seconds_after)},
                {"supported", waveform.trim->supported}};
  }
  return Json{{"seconds", number(waveform.seconds)}, {"sample_rate", waveform.sample_rate},
              {"channels", waveform.channels},       {"lanes", std::move(lanes)},
              {"read_ms", waveform.read_ms},         {"trim", std::move(trim)}};
}

}  // namespace velmara::waveform

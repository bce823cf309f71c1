// The waveform's JSON forms: the page's trim request read with the reader's texts, and the
// Waveform reply written with its keys in field order (numbers that are not finite as null).
#pragma once

#include "audio/waveform/waveform_builder.h"
#include "core/json.h"
#include "core/result.h"

namespace velmara::waveform {

// An object {threshold_db, pad, gaps} (other keys ignored) or an array of the three in order.
Result<TrimRequest> read_trim_request(const Json& value);

Json waveform_json(const Waveform& waveform);

}  // namespace velmara::waveform

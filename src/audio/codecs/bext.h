// The BWF bext chunk: reading its fields into a metadata map and building the 602-byte body that
// rewritten WAV files carry. Short or malformed bodies add fewer entries; nothing here fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio/codecs/metadata.h"

namespace velmara::codecs {

constexpr size_t kBextSize = 602;

void read_bext_chunk(MetadataMap& map, std::span<const uint8_t> body);

// 602 bytes: description, originator, reference, date, time and time reference from the map.
std::vector<uint8_t> build_bext_chunk(const MetadataMap& map);

// "YYYY-MM-DD" from the 10-byte origination date field, or empty when it is not a real date.
std::string bext_origination_date(std::span<const uint8_t> field);

}  // namespace velmara::codecs

// The metadata map every codec reads into and writes from: text values under case-sensitive keys
// (USER_, BEXT_, ASWG_, STEINBERG_, TAG_, INFO_, plain chunk keys, __velmara_ keys), pictures and
// the header facts of the audio. Storing under any name of an alias group stores under the whole
// group; looking up prefers the group's first name present. Never fails, never throws on bad text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/codecs/text.h"

namespace velmara::codecs {

struct Picture {
  std::string mime_type;
  std::string description;
  std::vector<uint8_t> data;
  bool operator==(const Picture&) const = default;
};

struct MetadataMap {
  // Sorted, so every writer that walks the map (the iXML body) gives the same bytes each time.
  std::map<std::string, std::string> entries;
  std::vector<Picture> pictures;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;
  uint16_t format_tag = 1;
  bool operator==(const MetadataMap&) const = default;
};

// The key's alias group in preference order; empty when its normalised word selects none.
std::span<const std::string_view> canonical_aliases(std::string_view key);

std::optional<std::string> metadata_get(const MetadataMap& map, std::string_view key);

// Trims the value, drops every line feed and carriage return, stores it under the whole group.
void metadata_insert(MetadataMap& map, std::string_view key, std::string_view value);

}  // namespace velmara::codecs

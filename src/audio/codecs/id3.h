// ID3 tags as WAV and AIFF files embed them: v1 at the end of a body, v2.3/v2.4 frames with the
// four text encodings decoded to UTF-8 (v2.4 frame sizes are synchsafe). Bounded by the body;
// a broken frame list only ends the walk.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "audio/codecs/metadata.h"

namespace velmara::codecs {

void read_id3_tag(MetadataMap& map, std::span<const uint8_t> body);

// The first non-empty comment text of an ID3v2 tag, or the whole body as clean text when it is
// not an ID3v2 tag at all (what a file list shows as the description).
std::string id3_description(std::span<const uint8_t> body);

}  // namespace velmara::codecs

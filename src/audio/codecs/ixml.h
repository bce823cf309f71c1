// The iXML document the codecs embed: a fixed line-oriented layout written by our own writer
// (sections BEXT, ASWG, STEINBERG, USER; one element per line) and read back by a reader of that
// layout, not a general XML parser. Values are always escaped on writing and the five entities are
// decoded on reading, so a written document reads back to the same map and writes the same bytes.
#pragma once

#include <string>
#include <string_view>

#include "audio/codecs/metadata.h"

namespace velmara::codecs {

inline constexpr std::string_view kEmbedderName = "Quillon";

std::string xml_escape(std::string_view text);
std::string xml_unescape(std::string_view text);

std::string build_ixml_body(const MetadataMap& map);

// The whole document under the root "{codec name}XML" (WAVXML, AIFFXML, FLACXML, WAVPACKXML).
std::string build_ixml_document(std::string_view codec_name, const MetadataMap& map);

// Adds the document's fields to the map; marks the map with this program as embedder, appending
// that name to the BWF coding history at most once instead of replacing the history.
void read_ixml(MetadataMap& map, std::string_view text);

}  // namespace velmara::codecs

// The bext, ID3 and iXML parsers: the first byte picks the parser, the rest is the chunk body.
// An iXML map written and read again must write the same document.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "audio/codecs/bext.h"
#include "audio/codecs/id3.h"
#include "audio/codecs/ixml.h"

using namespace velmara::codecs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  MetadataMap map;
  switch (data[0] % 3) {
    case 0:
      read_bext_chunk(map, body);
      if (build_bext_chunk(map).size() != kBextSize) std::abort();
      break;
    case 1:
      read_id3_tag(map, body);
      (void)id3_description(body);
      break;
    default: {
      read_ixml(map, utf8_lossy(body));
      std::string first = build_ixml_document("WAV", map);
      MetadataMap again;
      read_ixml(again, first);
      std::string second = build_ixml_document("WAV", again);
      MetadataMap third;
      read_ixml(third, second);
      if (build_ixml_document("WAV", third) != second) std::abort();  // written documents are stable
      break;
    }
  }
  return 0;
}

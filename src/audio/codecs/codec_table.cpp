// The extension table behind codec_for_path: one line per extension. A new codec adds its
// header and its line here; nothing else in the layer needs to know it exists.

#include "audio/codecs/aif.h"
#include "audio/codecs/codec.h"
#include "audio/codecs/flac_codec.h"
#include "audio/codecs/wav.h"
#include "audio/codecs/wavpack_codec.h"
#include "text/lower_case.h"

namespace velmara::codecs {
namespace {

struct CodecEntry {
  std::string_view extension;  // lower case
  const Codec& (*codec)();
};

constexpr CodecEntry kCodecTable[] = {
    {"wav", &wav_codec},   {"aif", &aiff_codec},   {"aiff", &aiff_codec},
    {"flac", &flac_codec}, {"wv", &wavpack_codec},
};

}  // namespace

const Codec* codec_for_extension(std::string_view lowered) {
  for (const auto& entry : kCodecTable)
    if (entry.extension == lowered) return &entry.codec();
  return nullptr;
}

Result<const Codec*> codec_for_path(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (extension.size() <= 1) return fail_text("Invalid file extension");
  extension.erase(0, 1);
  if (!is_valid_utf8(extension)) return fail_text("Invalid file extension");
  if (const Codec* codec = codec_for_extension(text::lower_simple_unicode(extension))) return codec;
  return fail("No codec found for extension: {}", extension);
}

}  // namespace velmara::codecs

// The signature checks of the codecs, then FFmpeg's probe.
#include "process/audio_files.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "audio/codecs/codec.h"
#include "audio/codecs/decode_any.h"
#include "platform/file_open.h"

namespace velmara::process {

namespace {

// Enough for every codec's signature check.
constexpr std::size_t kLeadingBytes = 64;

}  // namespace

Result<bool> is_audio_file(const std::filesystem::path& path) {
  auto opened = platform::open_for_reading(path);
  if (!opened) {
    if (opened.error().os_error == 0) return false;  // not a regular file
    return tl::unexpected(opened.error().error);
  }
  std::array<std::uint8_t, kLeadingBytes> leading{};
  ssize_t got = 0;
  do {
    got = ::pread(opened->fd(), leading.data(), leading.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail_text(std::strerror(errno));
  const std::span<const std::uint8_t> bytes(leading.data(), static_cast<std::size_t>(got));
  for (std::string_view extension : {"wav", "aiff", "flac", "wv"}) {
    const codecs::Codec* codec = codecs::codec_for_extension(extension);
    if (codec != nullptr && codec->check_signature(bytes)) return true;
  }
  auto stream = codecs::AudioStream::open(path);
  if (stream) return true;
  // A helper that died or passed a limit says nothing of what the file is: it stays.
  if (stream.error().file_unreachable || stream.error().kind == codecs::DecodeFailure::DecoderLost)
    return fail_text(stream.error().text());
  switch (stream.error().kind) {
    case codecs::DecodeFailure::CouldNotOpen:
    case codecs::DecodeFailure::UnrecognizedFormat:
    case codecs::DecodeFailure::NoAudioTrack:
      return false;
    default:  // a container with an audio track that this build cannot decode
      return true;
  }
}

}  // namespace velmara::process

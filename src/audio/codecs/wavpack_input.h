// An open libwavpack input over readers by offset: a file (with its ".wvc" correction file when
// one lies beside it) or a caller's file image. Unpacking in pieces or to an AudioBuffer, failing on
// a short or damaged stream, and reading APEv2 items and the stored header into a MetadataMap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/codecs/codec.h"
#include "audio/codecs/file_image.h"
#include "audio/codecs/wavpack_codec.h"
#include "core/result.h"

struct WavpackContext;

namespace velmara::codecs {

class WavpackInput {
 public:
  // Errors: "Failed to open WavPack file: {}" with libwavpack's reason.
  static Result<WavpackInput> open_path(const std::filesystem::path& path);
  static Result<WavpackInput> open_image(std::span<const uint8_t> image);

  WavpackInput(WavpackInput&&) noexcept;
  WavpackInput& operator=(WavpackInput&&) noexcept;
  ~WavpackInput();

  WavpackContext* context() const { return context_; }
  bool is_hybrid() const;  // lossy part of a hybrid file, with or without its correction
  // The first failed read of the file or its correction file (a shrink, an I/O error), which
  // libwavpack only sees as the end of its stream.
  const std::optional<Error>& read_failure() const;

  // Errors: "Invalid WavPack file: zero channels or sample rate", and the decoding errors for a
  // stream that ends before its stated length or holds damaged blocks.
  Result<std::unique_ptr<SampleSource>> into_samples() &&;
  // The same from `first_frame` on (past the end: a source that ends at once).
  Result<std::unique_ptr<SampleSource>> into_samples_from(uint64_t first_frame) &&;
  std::optional<uint64_t> frame_count() const;  // when the header states it
  uint32_t sample_rate() const;
  Result<AudioBuffer> unpack() &&;
  MetadataMap read_tags() const;
  // The names of the APEv2 items read_tags reads, and of its picture items in order.
  ApeItemNames item_names() const;

 private:
  struct Streams;
  WavpackInput(std::unique_ptr<Streams> streams, WavpackContext* context);
  static Result<WavpackInput> open_streams(std::unique_ptr<Streams> streams, bool with_correction);
  std::unique_ptr<Streams> streams_;
  WavpackContext* context_ = nullptr;
};

// MIME type of a picture by its leading bytes; "application/octet-stream" when unknown.
std::string picture_mime_type(std::span<const uint8_t> data);

// Fills the map from a stored RIFF/WAVE or FORM/AIFF header, or an embedded BWFXML document.
void read_wrapper_metadata(MetadataMap& map, std::span<const uint8_t> wrapper);

}  // namespace velmara::codecs

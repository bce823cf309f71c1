// The staging counter is the codec layer's only shared mutable state. Staged files are written
// by the platform's file writer, which flushes a large one to the device while it is written.
#include "audio/codecs/staging.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "audio/codecs/file_image.h"
#include "audio/codecs/wavpack_codec.h"
#include "platform/staging_name.h"

namespace velmara::codecs {
namespace {

std::atomic<uint64_t> staging_counter{0};

constexpr size_t kGatherBytes = size_t{1} << 20;
constexpr size_t kNameMax = NAME_MAX;

// The writer's failure as the codecs report it: an operating-system error with its number.
Error codec_error(const platform::WriteError& failure) {
  if (failure.os_error != 0) return Error{os_error_text(failure.os_error)};
  return failure.error;
}

}  // namespace

std::filesystem::path staging_path(const std::filesystem::path& destination) {
  auto name = destination.filename();
  std::string stem = name.empty() ? "unknown" : utf8_lossy(name.stem().native());
  if (stem.empty()) stem = "unknown";
  std::string extension = name.extension().native();
  uint64_t counter = staging_counter.fetch_add(1);
  // The name must fit NAME_MAX whatever the destination's length: the stem gives way, cut at a
  // character boundary (and the extension only when it alone is too long).
  const std::string fixed = fmt::format(".quillon-{}-{}", ::getpid(), counter);
  const size_t room = kNameMax - 1 - fixed.size();
  if (extension.size() > room) extension.resize(room);
  auto file = platform::hidden_name_within_limit(std::move(stem), fixed + extension);
  auto parent = destination.parent_path();
  return parent.empty() ? std::filesystem::path(file) : parent / file;
}

Result<void> write_pieces_to_path(const std::filesystem::path& path,
                                  const std::function<Result<void>(PieceSink&)>& produce) {
  auto written =
      platform::write_file(path, produce, {.staging_name = staging_path, .flush_while_writing = true});
  if (!written) return tl::unexpected(codec_error(written.error()));
  return {};
}

Result<void> write_bytes_to_path(const std::filesystem::path& path, std::vector<uint8_t> bytes) {
  return write_pieces_to_path(path, [&](PieceSink& out) { return out.append(bytes); });
}

Result<void> encode_to_path(const AudioFile& file, const std::filesystem::path& destination) {
  auto staged = staging_path(destination);
  if (!is_valid_utf8(staged.native())) return fail_text("Temp path contains invalid UTF-8");
  auto codec = codec_for_path(destination);
  if (!codec) return tl::unexpected(codec.error());
  auto metadata = [&]() -> std::optional<MetadataMap> {
    if (!file.metadata) return std::nullopt;
    if (!file.audio) return *file.metadata;
    return metadata_with_format(*file.metadata, *file.audio);
  }();
  const AudioBuffer* audio = file.audio ? &*file.audio : nullptr;
  // WavPack writes audio and tags in one encoder pass; the others write audio, then metadata.
  bool one_pass = metadata && (*codec)->as_any() == CodecKind::Wavpack;
  auto written = one_pass ? encode_wavpack(audio, &*metadata).and_then([&](std::vector<uint8_t> bytes) {
    return write_bytes_to_path(staged, std::move(bytes));
  })
                          : (*codec)->encode_file(audio, staged).and_then([&]() -> Result<void> {
                              if (!metadata) return {};
                              return (*codec)->write_metadata(staged, *metadata);
                            });
  auto placed = written.and_then([&]() -> Result<void> {
    auto moved = platform::move_file(staged, destination);
    if (!moved) return tl::unexpected(codec_error(moved.error()));
    return {};
  });
  if (!placed) ::unlink(staged.c_str());
  return placed;
}

Result<void> GatheringSink::append(std::span<const uint8_t> bytes) {
  if (gathered_.size() + bytes.size() > kGatherBytes) {
    if (auto flushed = flush(); !flushed) return flushed;
    if (bytes.size() >= kGatherBytes) return out_.append(bytes);
  }
  gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> GatheringSink::overwrite(uint64_t offset, std::span<const uint8_t> bytes) {
  if (auto flushed = flush(); !flushed) return flushed;
  return out_.overwrite(offset, bytes);
}

Result<void> GatheringSink::flush() {
  if (gathered_.empty()) return {};
  auto put = out_.append(gathered_);
  gathered_.clear();
  return put;
}

}  // namespace velmara::codecs

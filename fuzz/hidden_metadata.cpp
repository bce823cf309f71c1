// A file's first bytes as outside bytes, their header walk planned as FFmpeg would be shown
// them: the plan starts and ends within the file and its patches stay in order, apart and inside it.
#include "audio/codecs/hidden_metadata.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velmara::codecs::HiddenMetadata;
  auto read = [data, size](uint64_t offset, uint8_t* out, size_t count) -> velmara::Result<size_t> {
    if (offset >= size) return 0;
    count = static_cast<size_t>(std::min<uint64_t>(count, size - offset));
    std::memcpy(out, data + offset, count);
    return count;
  };
  auto plan = velmara::codecs::plan_hidden_metadata(read, size);
  if (!plan) return 0;
  if (plan->start > size || plan->end < plan->start || plan->end > size) std::abort();
  uint64_t end = 0;
  for (const HiddenMetadata::Patch& patch : plan->patches) {
    if (patch.offset < end || patch.count == 0 || patch.count > 4) std::abort();
    end = patch.offset + patch.count;
    if (plan->start + end > size) std::abort();
  }
  std::vector<uint8_t> shown(data + plan->start, data + size);
  plan->apply(0, shown);
  return 0;
}

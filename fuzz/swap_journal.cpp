// Swap journal text through its reader: never a crash, and every entry it gives back is written
// again as a line that reads back to the same entry.
#include "process/swap_journal.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = velmara::process::parse_journal(text);
  for (const auto& entry : parsed.entries) {
    const auto again = velmara::process::parse_journal(velmara::process::intent_line(entry.id, entry.intent));
    if (again.entries.size() != 1 || !(again.entries[0].intent == entry.intent)) std::abort();
  }
  return 0;
}

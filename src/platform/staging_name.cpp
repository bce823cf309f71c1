/*
 * Builds a dot-prefixed file name by shortening its middle part, never the tail.
 */
#include "platform/staging_name.h"

#include <limits.h>

#include <algorithm>

namespace velmara::platform {

std::string hidden_name_within_limit(std::string name, std::string_view tail) {
  // One byte goes to the dot: with a NAME_MAX of 255, a 5-byte tail leaves 249 for `name`.
  const std::size_t room = NAME_MAX - 1 - std::min<std::size_t>(tail.size(), NAME_MAX - 1);
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return "." + name + std::string(tail);
}

}  // namespace velmara::platform

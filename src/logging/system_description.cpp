/*
 * Formats the fields of an OsInfo as three labelled lines, with no line feed after the last.
 */
#include "logging/system_description.h"

#include <fmt/format.h>

namespace velmara::logging {

std::string system_description(const platform::OsInfo& info) {
  return fmt::format("OS: {} {} ({})\nArch: {}\nLocale: {}", info.name, info.version, info.family, info.arch,
                     info.locale);
}

}  // namespace velmara::logging

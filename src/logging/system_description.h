// The one-line-per-fact description of the machine that the start banner and the log export
// carry: "OS: linux <version> (unix)\nArch: <arch>\nLocale: <locale>".
#pragma once

#include <string>

#include "platform/os_info.h"

namespace velmara::logging {

std::string system_description(const platform::OsInfo& info = platform::os_info());

}  // namespace velmara::logging

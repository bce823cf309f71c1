// The bridge's start of the desktop application when it finds no link: the program started
// without arguments, its standard streams on the null device, in a session of its own, then the
// link looked for until a time limit. An application that never links within it is ended (its
// process group terminated, killed when it lingers) and waited for, so a failed start leaves no
// process behind and the next start is the only one running. Every started process is reaped.
//
// started -> linked (it keeps running; reaped whenever it ends)
//         -> not linked in time -> terminated -> killed, when still there after `end_wait`
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmara::mcp {

struct ApplicationStart {
  std::filesystem::path program;
  std::chrono::milliseconds link_wait{60'000};
  std::chrono::milliseconds look_every{500};
  std::chrono::milliseconds end_wait{5'000};
};

// None once `linked` answered true; else the failure's text: "could not open Velmara: {}" when
// the program cannot be started, "Velmara didn't start. Open it, then try again." when it never
// linked in time.
std::optional<std::string> start_and_link(const ApplicationStart& start, const std::function<bool()>& linked);

}  // namespace velmara::mcp

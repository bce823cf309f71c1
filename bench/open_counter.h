// Opens of files by name, counted per path while a count runs: this program's own open, open64 and
// openat stand in front of the C library's, so whichever library opens a file by its name is seen.
#pragma once

#include <map>
#include <string>

namespace velmara::bench {

// Forgets earlier counts and counts the opens of paths that begin with `prefix`.
void start_counting_opens(std::string prefix);
// Stops counting; gives how often each path was opened.
std::map<std::string, int> stop_counting_opens();

}  // namespace velmara::bench

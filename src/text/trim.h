// The trims, each named for the white space it removes from both ends (or one end). Views into
// the argument; never fail.
#pragma once

#include <string_view>

namespace velmara::text {

// ASCII white space: space, tab, line feed, carriage return, form feed, vertical tab.
std::string_view trim_ascii_space(std::string_view text);

// Unicode White_Space code points. Bytes that are not UTF-8 stop the trim.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);

// Spaces and tabs only (the optional white space of HTTP headers).
std::string_view trim_spaces_and_tabs(std::string_view text);

}  // namespace velmara::text

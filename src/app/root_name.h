// Root names: a file name with what copies and audio-editor renders add to it taken off, so that
// "Boom copy 2.wav", "Boom.1.wav" and "Boom-DVerb_01.wav" all count as "Boom.wav" in the
// Duplicates search. Pure text work on the path; runs once per record on data-parallel workers
// (the two patterns are compiled once and shared read-only).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmara::app {

struct RootNameOptions {
  bool strip_copies = false;          // the search's `filename` switch: copy and number suffixes
  bool strip_tags = false;            // the search's `audiosuite` switch: render tags
  std::span<const std::string> tags;  // the preferences' render tags, in list order
  bool ignore_filetype = false;       // leave the extension off
};

// `split_mono` is true for a registered split-mono record ("Boom.L.wav"), whose start name is
// the stem without its channel suffix. Falls back to "Invalid Filestem" / "Invalid Extension"
// for a name or extension that is missing or not valid UTF-8.
std::string root_file_name(std::string_view path, bool split_mono, const RootNameOptions& options);

}  // namespace velmara::app

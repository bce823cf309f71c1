/*
 * Flattens the switches of a search and its reading preferences into the one value that the
 * database readers take. Plain copies, so nothing is checked or defaulted here.
 */
#include "search/read_settings.h"

namespace velmara::search {

sources::ReadSettings read_settings(const preferences::Enabled& enabled, const preferences::Preferences& preferences) {
  sources::ReadSettings settings;
  settings.invalidpath = enabled.invalidpath;
  settings.duration = enabled.duration;
  settings.min_dur = enabled.min_dur;
  settings.longduration = enabled.longduration;
  settings.max_dur = enabled.max_dur;
  settings.filetags = enabled.filetags;
  settings.filename = enabled.filename;
  settings.audiosuite = enabled.audiosuite;
  settings.autoselects = preferences.autoselects;
  settings.safe_folders = preferences.safe_folders;
  settings.match_criteria = preferences.match_criteria;
  // Keeps just the column of each rule, in rule order; a column named by two rules appears twice.
  for (const auto& rule : preferences.preservation_order) settings.rule_columns.push_back(rule.column);
  settings.tags = preferences.tags;
  settings.ignore_filetype = preferences.ignore_filetype;
  settings.safe_playlists = preferences.safe_playlists;
  // Makes the pointer non-null for any caller; `gather` then swaps in the run's shared instance.
  settings.spellings = std::make_shared<platform::DiskSpellings>();
  return settings;
}

}  // namespace velmara::search

// Record building and the read-time Cleanup checks.
#include "sources/record_builder.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "app/root_name.h"
#include "audio/split/split_mono.h"
#include "platform/disk_spellings.h"
#include "platform/path_compare.h"
#include "platform/volume_paths.h"
#include "sources/database_log.h"
#include "text/duration.h"
#include "text/trim.h"

namespace velmara::sources {
namespace {

// A path written by Windows ("X:\..." or "\\server\share\..."): its volume cannot be reached here.
bool is_windows_rooted(std::string_view path) {
  // The length test comes first because the third character is read: "C:/Sounds" counts as rooted,
  // "C:" alone does not.
  if (path.size() >= 3 && platform::is_drive_letter(path.substr(0, 2)) && (path[2] == '\\' || path[2] == '/'))
    return true;
  return path.starts_with("\\\\");
}

bool is_blank(std::string_view word) {
  return text::trim_ascii_space(word).empty();
}

// The missing-file check: missing only when no spelling of the path is on disk; an offline
// volume, refused access or an I/O error marks the file offline and leaves it kept.
void check_missing(const FileRecord& record, platform::DiskSpellings& spellings, AlgorithmSet& reasons,
                   bool& keep) {
  // Such a path is settled before the disk is looked at, since a lookup here would report it as
  // missing and clear `keep`.
  if (is_windows_rooted(record.path)) {
    reasons.insert(Algorithm::Offline);
    reasons.insert(Algorithm::OfflineFile);
    return;
  }
  platform::StoredFile found = platform::find_stored_file(record.path, spellings);
  switch (found.presence) {
    case platform::FilePresence::present:
      return;
    case platform::FilePresence::missing:
      reasons.insert(Algorithm::InvalidPath);
      keep = false;
      return;
    // Neither state proves that the file is gone, so `keep` is left as it was; only a proven
    // absence clears it.
    case platform::FilePresence::offline:
    case platform::FilePresence::unknown:
      reasons.insert(Algorithm::Offline);
      reasons.insert(Algorithm::OfflineFile);
      return;
  }
}

}  // namespace

std::string real_column_text(double value) {
  // Fixed notation writes out every place: the largest doubles have 309 digits and the smallest
  // need over 320 decimals, so 400 characters hold them all. The text is the shortest that reads
  // back as the same value, so 48000.0 gives "48000".
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return {};
  return std::string(buffer, end);
}

ColumnPlan column_plan(const std::vector<std::string>& extra_names, const ReadSettings& settings) {
  ColumnPlan plan;
  // A name asked for twice is planned once, at its first mention, and a name the read did not
  // select is left out. All positions of a repeated name are kept: with extra names A, B, A, the
  // plan for A holds 0 and 2.
  auto add = [&](const std::string& name) {
    for (const auto& column : plan.columns) {
      if (column.first == name) return;
    }
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < extra_names.size(); ++i) {
      if (extra_names[i] == name) positions.push_back(i);
    }
    if (!positions.empty()) plan.columns.emplace_back(name, std::move(positions));
  };
  for (const std::string& name : settings.match_criteria) add(name);
  for (const std::string& name : settings.rule_columns) add(name);
  if (!plan.columns.empty()) {
    // names[i] must stay the name of columns[i], because record_from_row looks up values by that
    // index. The one list is shared by the records' maps; with no planned column it stays null and
    // the maps come out empty.
    ColumnNames names;
    for (const auto& column : plan.columns) names.push_back(column.first);
    plan.names = std::make_shared<const ColumnNames>(std::move(names));
  }
  return plan;
}

std::optional<FileRecord> record_from_row(RecordRow&& row, const ColumnPlan& plan,
                                          const ReadSettings& settings) {
  FileRecord record;
  record.id = row.recid;
  // The name check reads the path as stored; keep that text only when the path was mapped.
  std::string stored;
  // The mapping has to read row.filepath before either branch moves it away. An empty `stored`
  // afterwards means that the path was not mapped.
  if (auto mapped = platform::volumes_path_to_drive(row.filepath)) {
    record.path = std::move(*mapped);
    stored = std::move(row.filepath);
  } else {
    record.path = std::move(row.filepath);
  }
  const std::string& stored_path = stored.empty() ? record.path : stored;

  // Safe folders are compared with the mapped path, and first, so a skipped record costs no disk
  // lookup and does not touch the split-mono set.
  for (const std::string& entry : settings.safe_folders) {
    if (platform::path_starts_with(record.path, entry)) {
      filerecord_log().debug("Skipping record with ID {}: Path is in a safe folder", row.recid);
      return std::nullopt;
    }
  }

  record.duration = std::move(row.duration);
  record.description = std::move(row.description);
  record.channels = row.channels;
  record.bitdepth = row.bitdepth;
  record.samplerate = row.samplerate;

  bool keep = true;
  AlgorithmSet& reasons = record.algorithm;
  if (settings.invalidpath) {
    // A caller that supplies no shared spellings gets a set that lasts for this one record.
    std::optional<platform::DiskSpellings> own;
    if (!settings.spellings) own.emplace();
    check_missing(record, settings.spellings ? *settings.spellings : *own, reasons, keep);
  }
  if (settings.duration || settings.longduration) {
    // A duration text that does not read skips both limits. The limits themselves pass: with
    // min_dur 2, a file of 2 seconds is kept and one of 1.9 gets Duration.
    if (auto seconds = text::read_colon_decimal_seconds(record.duration)) {
      if (settings.duration && settings.min_dur > *seconds) {
        reasons.insert(Algorithm::Duration);
        keep = false;
      }
      if (settings.longduration && *seconds > settings.max_dur) {
        reasons.insert(Algorithm::LongDuration);
        keep = false;
      }
    }
  }
  bool tagged = false;
  if (settings.filetags) {
    tagged =
        std::any_of(settings.autoselects.begin(), settings.autoselects.end(), [&](const std::string& word) {
          // Blank words are ruled out because an empty one would be found in every path. The match
          // is case-sensitive and may lie anywhere in the stored path, folders included.
          return !is_blank(word) && stored_path.find(word) != std::string::npos;
        });
    if (tagged) reasons.insert(Algorithm::FileTags);
  }
  // Keep means that no check ruled the file out and no tag matched. An offline file still gets it,
  // next to Offline and OfflineFile.
  if (keep && !tagged) reasons.insert(Algorithm::Keep);

  // The value each planned column takes, if any.
  auto value_of = [&row](const std::vector<std::size_t>& positions) -> const std::string* {
    // The first position with a value wins: for positions 0 and 2 with nothing at 0, the text at 2
    // is taken. The size test covers a row with fewer extras than planned.
    for (std::size_t i : positions) {
      if (i < row.extras.size() && row.extras[i]) return &*row.extras[i];
    }
    return nullptr;
  };
  // of_columns asks for each value twice, first to size the buffer and then to fill it, so the
  // answers must agree. The views point into row.extras, which must stay unmoved until this
  // returns.
  record.data = ColumnMap::of_columns(plan.names, [&](std::size_t i) -> std::optional<std::string_view> {
    if (const std::string* value = value_of(plan.columns[i].second)) return *value;
    return std::nullopt;
  });

  bool split = false;
  if (split::parse_channel_suffix(record.path)) {
    // A channel suffix counts as a split only with two or more channels. With fewer, the path is
    // taken out of the set, so an entry from an earlier read does not linger.
    if (record.channels >= 2) {
      split::split_mono_set_add(record.path);
      split = true;
    } else {
      split::split_mono_set_remove(record.path);
    }
  }
  // The root comes last because it depends on the mapped path and on the split result.
  app::RootNameOptions options{settings.filename, settings.audiosuite, settings.tags,
                               settings.ignore_filetype};
  record.root = app::root_file_name(record.path, split, options);
  return record;
}

}  // namespace velmara::sources

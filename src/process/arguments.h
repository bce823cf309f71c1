// The remove_records command's arguments and reply: the argument records as the page sends
// them, their readers with the refusal texts, and the reply in its declared field order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/rewrite/downsample.h"
#include "audio/rewrite/multimono_job.h"
#include "core/json.h"
#include "core/result.h"

namespace velmara::process {

using rewrite::DownsampleJob;
using rewrite::DualMono;
using rewrite::FileAction;

struct RemoveRecordsArgs {
  bool clone = false;
  std::string clone_tag{};
  std::vector<std::uint64_t> records{};
  FileAction erase = rewrite::KeepFile{};  // "delete"
  std::vector<std::string> files{};
  std::vector<DualMono> dual_mono{};
  bool strip_dual_mono = false;
  bool files_only = false;
  std::vector<DualMono> trims{};
  double trim_db = -60;
  double trim_pad = 0.5;
  bool trim_gaps = false;
  FileAction dual_mono_originals = rewrite::TrashFile{};
  FileAction trim_originals = rewrite::TrashFile{};
  std::vector<DownsampleJob> downsamples{};
  FileAction downsample_originals = rewrite::TrashFile{};
};

struct TrimmedFile {
  std::uint64_t id = 0;
  double seconds = 0;
};

struct DownsampledFile {
  std::uint64_t id = 0;
  std::uint32_t rate = 0;
};

// A file of a removed record that the run left in place, with the fixed wording of its reason.
struct KeptFile {
  std::string path;
  std::string reason;
  bool operator==(const KeptFile&) const = default;
};

struct RemoveRecordsResult {
  std::string db;
  std::vector<std::uint64_t> converted;
  std::vector<std::string> failed;
  std::vector<TrimmedFile> trimmed;
  std::uint64_t untrimmed = 0;
  std::vector<DownsampledFile> downsampled;
  std::uint64_t removed = 0;      // records deleted
  std::uint64_t files_acted = 0;  // files trashed, deleted or archived
  std::vector<KeptFile> kept{};
};

// The values of a struct's fields, by name from an object (other keys ignored; a missing or
// repeated field refused) or by position from an array. Fields from `required` on may be left
// out (their entry is null); by default every field is required.
Result<std::vector<const Json*>> struct_fields(const Json& value, std::string_view name,
                                               const std::vector<std::string_view>& fields,
                                               std::size_t required = static_cast<std::size_t>(-1));

// Readers of one JSON value; the error is the reason inside the command's "invalid args" text.
// An Archive folder must be an absolute path.
Result<FileAction> read_file_action(const Json& value);
Result<DualMono> read_dual_mono(const Json& value);
Result<DownsampleJob> read_downsample_job(const Json& value);

// {db, converted, failed, trimmed, untrimmed, downsampled, removed, filesActed, kept}; a seconds
// value that is not finite is null.
Json result_json(const RemoveRecordsResult& result);

// The action's name in log lines: Keep, Trash, Delete or Archive.
std::string_view action_name(const FileAction& action);

}  // namespace velmara::process

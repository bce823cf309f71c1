// Argument readers in the wording of the command's JSON reader, and the reply writer.
#include "process/arguments.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "app/json_parse.h"
#include "app/json_scalars.h"

namespace velmara::process {
namespace {

using app::invalid_json_type;

// Succeeds just for a number held unsigned, which is how nlohmann's parser stores a non-negative
// integer. A number above `max` is refused in the same words as a negative one: with kind "u32",
// both 4294967296 and -1 give "invalid value: integer ..., expected u32".
Result<std::uint64_t> read_u64(const Json& value, std::uint64_t max, std::string_view kind) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number <= max) return number;
    return fail("invalid value: integer `{}`, expected {}", number, kind);
  }
  // is_number_integer() is also true for unsigned numbers, so this test has to come after the one
  // above; what reaches it is held signed, as a parsed negative is.
  if (value.is_number_integer())
    return fail("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), kind);
  // Fractions, strings, booleans and null end here; 3.0 is a float to the parser and is refused
  // too.
  return invalid_json_type(value, kind);
}

constexpr std::string_view kVariants = "`Keep`, `Trash`, `Delete`, `Archive`";

// Archive is listed among the expected names but has no branch here, because it needs a folder;
// read_file_action deals with it before calling this.
Result<FileAction> unit_variant(std::string_view name) {
  if (name == "Keep") return FileAction{rewrite::KeepFile{}};
  if (name == "Trash") return FileAction{rewrite::TrashFile{}};
  if (name == "Delete") return FileAction{rewrite::DeleteFile{}};
  return fail("unknown variant `{}`, expected one of {}", name, kVariants);
}

}  // namespace

// The result has one slot per entry of `fields`, in that order, whatever the order in the JSON, so
// callers pick values by index. The pointers lead into `value`, which must outlive them.
Result<std::vector<const Json*>> struct_fields(const Json& value, std::string_view name,
                                               const std::vector<std::string_view>& fields,
                                               std::size_t required) {
  // The default of -1 cast to size_t is the largest size, so this brings it down to the field
  // count: with two fields, both are required.
  required = std::min(required, fields.size());
  std::vector<const Json*> found(fields.size(), nullptr);
  if (value.is_array()) {
    // With three fields of which two are required, arrays of two or three elements pass; the slot
    // of an element left out stays null.
    if (value.size() < required || value.size() > fields.size())
      return fail("invalid length {}, expected struct {} with {} elements", value.size(), name,
                  fields.size());
    for (std::size_t i = 0; i < value.size(); ++i) found[i] = &value[i];
    return found;
  }
  if (!value.is_object()) return invalid_json_type(value, fmt::format("struct {}", name));
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string_view key = it.key();
    // A repeated key comes in under a name of its own, which repeated_key_name turns back into the
    // plain one. Without this step a second "id" would look like an unknown key and be ignored.
    const bool repeat = app::repeated_key_name(key).has_value();
    if (repeat) key = *app::repeated_key_name(key);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (key != fields[i]) continue;
      if (repeat || found[i] != nullptr) return fail("duplicate field `{}`", fields[i]);
      found[i] = &it.value();
    }
  }
  // A field given as JSON null counts as found, since its pointer is set; the reader of that field
  // decides what null means.
  for (std::size_t i = 0; i < required; ++i) {
    if (found[i] == nullptr) return fail("missing field `{}`", fields[i]);
  }
  return found;
}

// Takes a bare name, "Trash", or an object with one key, {"Trash": null} or {"Archive": "/Old"}.
Result<FileAction> read_file_action(const Json& value) {
  if (value.is_string()) {
    const auto name = value.get<std::string>();
    // Refused before unit_variant sees it, which would call Archive unknown while listing it as
    // expected.
    if (name == "Archive") return fail_text("invalid type: unit variant, expected newtype variant");
    return unit_variant(name);
  }
  if (!value.is_object()) return invalid_json_type(value, "enum FileAction");
  // This also keeps begin() below from being read on an empty object.
  if (value.size() != 1) return fail_text("invalid value: map, expected map with a single key");
  const std::string name = value.begin().key();
  const Json& inner = value.begin().value();
  if (name == "Archive") {
    auto folder = app::read_json_string(inner);
    if (!folder) return tl::unexpected(folder.error());
    // empty() has to be asked first, as front() of an empty string is undefined. "Old/Takes" is
    // refused, "/Old/Takes" accepted.
    if (folder->empty() || folder->front() != '/')
      return fail("invalid value: archive folder \"{}\", expected an absolute folder path", *folder);
    return FileAction{rewrite::ArchiveFile{*folder}};
  }
  // The name is judged before its value, so {"Move": 1} is reported as an unknown variant and not
  // as a wrong payload.
  auto action = unit_variant(name);
  if (!action) return action;
  if (!inner.is_null()) return invalid_json_type(inner, "unit");
  return action;
}

Result<DualMono> read_dual_mono(const Json& value) {
  auto fields = struct_fields(value, "DualMono", {"id", "path"});
  if (!fields) return tl::unexpected(fields.error());
  // Both slots can be dereferenced: `required` was left at its default, so an absent field has
  // already failed in struct_fields.
  auto id = read_u64(*(*fields)[0], std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!id) return tl::unexpected(id.error());
  auto path = app::read_json_string(*(*fields)[1]);
  if (!path) return tl::unexpected(path.error());
  return DualMono{*id, std::move(*path)};
}

Result<DownsampleJob> read_downsample_job(const Json& value) {
  auto fields = struct_fields(value, "DownsampleJob", {"id", "path", "rate"});
  if (!fields) return tl::unexpected(fields.error());
  auto id = read_u64(*(*fields)[0], std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!id) return tl::unexpected(id.error());
  auto path = app::read_json_string(*(*fields)[1]);
  if (!path) return tl::unexpected(path.error());
  // The u32 limit makes the narrowing cast below lossless: 96000 passes, 4294967296 is refused
  // here.
  auto rate = read_u64(*(*fields)[2], std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!rate) return tl::unexpected(rate.error());
  return DownsampleJob{*id, std::move(*path), static_cast<std::uint32_t>(*rate)};
}

Json result_json(const RemoveRecordsResult& result) {
  Json trimmed = Json::array();
  for (const auto& file : result.trimmed) {
    Json entry = Json::object();
    entry["id"] = file.id;
    // JSON has no notation for NaN or infinity, so null stands for them.
    entry["seconds"] = std::isfinite(file.seconds) ? Json(file.seconds) : Json();
    trimmed.push_back(std::move(entry));
  }
  Json downsampled = Json::array();
  for (const auto& file : result.downsampled) {
    Json entry = Json::object();
    entry["id"] = file.id;
    entry["rate"] = file.rate;
    downsampled.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["db"] = result.db;
  out["converted"] = result.converted;
  out["failed"] = result.failed;
  out["trimmed"] = std::move(trimmed);
  out["untrimmed"] = result.untrimmed;
  out["downsampled"] = std::move(downsampled);
  out["removed"] = result.removed;
  out["filesActed"] = result.files_acted;
  Json kept = Json::array();
  for (const auto& file : result.kept) {
    Json entry = Json::object();
    entry["path"] = file.path;
    entry["reason"] = file.reason;
    kept.push_back(std::move(entry));
  }
  out["kept"] = std::move(kept);
  return out;
}

std::string_view action_name(const FileAction& action) {
  // The numbers are the positions of the alternatives in FileAction; a change of their order, or a
  // new one, has to be carried over here.
  switch (action.index()) {
    case 0:
      return "Keep";
    case 1:
      return "Trash";
    case 2:
      return "Delete";
    default:
      return "Archive";
  }
}

}  // namespace velmara::process

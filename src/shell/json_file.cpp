// Whole-file JSON reads and crash-safe replacement.
#include "shell/json_file.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "app/json_parse.h"
#include "platform/file_open.h"
#include "platform/file_writer.h"

namespace velmara::shell {

namespace fs = std::filesystem;

Result<Json> read_json_object_file(const fs::path& path) {
  auto text = platform::read_regular_file(path);
  // Only a file that does not exist counts as empty. Other read errors must fail, or KvStore::set
  // would replace an existing file with one holding a single key.
  if (!text && text.error().os_error == ENOENT) return Json::object();
  if (!text) return fail("Could not read {}: {}", path.string(), text.error().error.message);
  auto value = app::parse_json(*text);
  if (!value || !value->is_object()) return fail("{} does not hold a JSON object", path.string());
  return std::move(*value);
}

Result<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  // A bare name such as "a.json" has an empty parent path, which create_directories would reject,
  // so the current folder stands in.
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::create_directories(folder, error);
  if (error) return fail("Could not create {}: {}", folder.string(), error.message());
  auto written = platform::write_file(
      path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // The folder sync comes after the rename, so when only that step fails the new content is
  // already in place and the write counts as done.
  if (!written && written.error().step != platform::WriteStep::sync_folder)
    return fail("Could not write {}: {}", path.string(), written.error().error.message);
  return {};
}

}  // namespace velmara::shell

// The mirror file: one JSON object of key -> text, replaced whole on every change.
#include "shell/ui_storage.h"

#include <nlohmann/json.hpp>

#include "shell/json_file.h"

namespace velmara::shell {

Result<UiStorage> UiStorage::open(std::filesystem::path file) {
  UiStorage storage(file);
  auto saved = read_json_object_file(file);
  if (!saved) return tl::unexpected(saved.error());
  for (const auto& [key, value] : saved->items())
    if (value.is_string()) storage.entries_[key] = value.get<std::string>();
  return storage;
}

Result<void> UiStorage::set(const std::string& key, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  if (value)
    entries_[key] = std::move(*value);
  else
    entries_.erase(key);
  Json document = Json::object();
  for (const auto& [k, v] : entries_) document[k] = v;
  return write_file_atomically(file_, document.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json UiStorage::snapshot() const {
  std::lock_guard lock(mutex_);
  Json document = Json::object();
  for (const auto& [k, v] : entries_) document[k] = v;
  return document;
}

}  // namespace velmara::shell

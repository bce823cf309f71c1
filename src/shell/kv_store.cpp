// Reads the store file for every call so two windows and a restart always see the same file.
#include "shell/kv_store.h"

#include <nlohmann/json.hpp>

#include "shell/json_file.h"

namespace velmara::shell {

// An absent key gives JSON null, which a caller cannot tell from a stored null.
Result<Json> KvStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto document = read_json_object_file(file_);
  if (!document) return tl::unexpected(document.error());
  auto found = document->find(key);
  return found == document->end() ? Json() : *found;
}

Result<void> KvStore::set(const std::string& key, const Json& value) {
  // Held across the read and the write, so that of two overlapping calls the later one starts from
  // the other's result and keeps its key.
  std::lock_guard lock(mutex_);
  auto document = read_json_object_file(file_);
  if (!document) return tl::unexpected(document.error());
  (*document)[key] = value;
  // Invalid UTF-8 in a string is written as U+FFFD; the default handler would throw.
  return write_file_atomically(file_, document->dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<void> KvStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto document = read_json_object_file(file_);
  if (!document) return tl::unexpected(document.error());
  // Nothing was erased, so the file is left untouched.
  if (document->erase(key) == 0) return {};
  return write_file_atomically(file_, document->dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace velmara::shell

// The mirror file: one JSON object of key -> text, replaced whole on every change.
#include "shell/ui_storage.h"

#include <nlohmann/json.hpp>

#include "shell/json_file.h"

namespace velmara::shell {

namespace {

// A null value means a removal, for which only the key is checked. The bounds are inclusive: a key
// of 1024 bytes passes and one of 1025 is refused.
Result<void> check_bounds(const std::string& key, const std::string* value) {
  if (key.size() > kMaxStorageKeyBytes)
    return fail_as(ErrorKind::refused,
                   "Page storage keeps keys of at most 1 KiB; one of {} bytes was not saved", key.size());
  if (value != nullptr && value->size() > kMaxStorageValueBytes)
    return fail_as(ErrorKind::refused,
                   "Page storage keeps values of at most 2 MiB; {} ({} bytes) was not saved", key,
                   value->size());
  return {};
}

// The whole once `key` holds `value` in place of what it holds now.
Result<void> check_total(const std::map<std::string, std::string>& entries, std::size_t total,
                         const std::string& key, const std::string& value) {
  auto held = entries.find(key);
  const std::size_t freed = held == entries.end() ? 0 : key.size() + held->second.size();
  // The held entry is part of `total`, so the subtraction cannot wrap. With a total of 100, a
  // 3-byte key and its value going from 10 bytes to 20, the sum is 100 - 13 + 23 = 110.
  if (total - freed + key.size() + value.size() > kMaxStorageTotalBytes)
    return fail_as(ErrorKind::refused, "Page storage keeps at most 8 MiB in all; {} ({} bytes) was not saved",
                   key, value.size());
  return {};
}

}  // namespace

Result<UiStorage> UiStorage::open(std::filesystem::path file) {
  UiStorage storage(file);
  auto saved = read_json_object_file(file);
  if (!saved) return tl::unexpected(saved.error());
  for (const auto& [key, value] : saved->items()) {
    if (!value.is_string()) continue;
    std::string text = value.get<std::string>();
    // An entry that fails is skipped rather than ending the load, so a smaller one later in the
    // file may still fit.
    if (!check_bounds(key, &text) || !check_total(storage.entries_, storage.total_bytes_, key, text))
      continue;
    // Nothing is subtracted here, since a parsed JSON object holds each key once.
    storage.total_bytes_ += key.size() + text.size();
    storage.entries_[key] = std::move(text);
  }
  return storage;
}

Result<void> UiStorage::set(const std::string& key, std::optional<std::string> value) {
  if (auto bounded = check_bounds(key, value ? &*value : nullptr); !bounded) return bounded;
  std::lock_guard lock(mutex_);
  // Every check comes before the first change, so a refusal leaves the map and its byte count as
  // they were.
  if (value)
    if (auto fits = check_total(entries_, total_bytes_, key, *value); !fits) return fits;
  // The old entry leaves together with its bytes, which keeps total_bytes_ equal to what entries_
  // holds. Removing a key that is not there changes nothing, but the file is still written.
  if (auto held = entries_.find(key); held != entries_.end()) {
    total_bytes_ -= key.size() + held->second.size();
    entries_.erase(held);
  }
  if (value) {
    total_bytes_ += key.size() + value->size();
    entries_[key] = std::move(*value);
  }
  Json document = Json::object();
  for (const auto& [k, v] : entries_) document[k] = v;
  // The replace handler puts U+FFFD in place of invalid UTF-8, on which dump would otherwise
  // throw. The lock is still held, so files are written in the order of the changes.
  return write_file_atomically(file_, document.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json UiStorage::snapshot() const {
  std::lock_guard lock(mutex_);
  Json document = Json::object();
  for (const auto& [k, v] : entries_) document[k] = v;
  return document;
}

}  // namespace velmara::shell

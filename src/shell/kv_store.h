// The page's key-value store file ("velmara-save-store" in the application data folder): one
// JSON object of key -> any JSON value. Every change rewrites the file atomically, so saved
// results are never half written.
#pragma once

#include <filesystem>
#include <mutex>

#include "core/json.h"
#include "core/result.h"

namespace velmara::shell {

class KvStore {
 public:
  explicit KvStore(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& file() const { return file_; }
  // null when the key is absent. A damaged file is an error, never silently emptied.
  Result<Json> get(const std::string& key) const;
  Result<void> set(const std::string& key, const Json& value);
  Result<void> remove(const std::string& key);

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace velmara::shell

// Whole-file JSON reads and crash-safe replacement.
#include "shell/json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/random.h"

namespace velmara::shell {

namespace fs = std::filesystem;

Result<Json> read_json_object_file(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return Json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Could not read {}: {}", path.string(), std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  Json value = Json::parse(text.str(), nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return fail("{} does not hold a JSON object", path.string());
  return value;
}

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail("{}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

Result<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::create_directories(folder, error);
  if (error) return fail("Could not create {}: {}", folder.string(), error.message());
  auto suffix = platform::random_hex(6);
  if (!suffix) return tl::unexpected(suffix.error());
  fs::path staged = folder / fmt::format(".{}.{}.tmp", path.filename().string(), *suffix);
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Could not create {}: {}", staged.string(), std::strerror(errno));
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = fail("{}", std::strerror(errno));
  ::close(fd);
  if (written && ::rename(staged.c_str(), path.c_str()) != 0) written = fail("{}", std::strerror(errno));
  if (!written) {
    ::unlink(staged.c_str());
    return fail("Could not write {}: {}", path.string(), written.error().message);
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace velmara::shell

// Volume-name matching lower-cases both sides code point by code point (utf8proc).
#include "platform/volume_paths.h"

#include <utf8proc.h>

namespace velmara::platform {
namespace {

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                 static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (used <= 0) {  // not UTF-8: keep the byte as it is
      out.push_back(text[i++]);
      continue;
    }
    utf8proc_uint8_t encoded[4];
    auto length = utf8proc_encode_char(utf8proc_tolower(cp), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
    i += static_cast<std::size_t>(used);
  }
  return out;
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::filesystem::path below(const std::string& mount_point, std::string_view rest) {
  std::filesystem::path mapped(mount_point);
  if (!rest.empty()) mapped /= std::filesystem::path(rest);
  return mapped;
}

}  // namespace

std::optional<std::string> volumes_path_to_drive(std::string_view path, platform::DriveLayer& drives) {
  std::string_view text = path;
  while (text.starts_with('/')) text.remove_prefix(1);
  if (!text.starts_with("Volumes/") && !text.starts_with("volumes/")) return std::nullopt;
  text.remove_prefix(8);
  std::size_t slash = text.find('/');
  std::string_view name = text.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  if (name.empty()) return std::nullopt;

  std::string wanted = lower_text(name);
  for (const platform::Volume& volume : drives.mounted_volumes()) {
    std::string folder_name = std::filesystem::path(volume.mount_point).filename().string();
    bool named = (volume.label && lower_text(*volume.label) == wanted) || lower_text(folder_name) == wanted;
    if (named) {
      auto mapped = below(volume.mount_point, rest);
      if (path_exists(mapped)) return mapped.string();
    }
    auto in_folder = below(volume.mount_point, name);
    if (path_exists(in_folder)) {
      auto mapped = below(in_folder.string(), rest);
      if (path_exists(mapped)) return mapped.string();
    }
  }
  return std::nullopt;
}

std::filesystem::path join_without_drive(const std::filesystem::path& base, std::string_view path) {
  std::string_view text = path;
  if (text.size() >= 3 && text[1] == ':') text.remove_prefix(2);
  while (!text.empty() && (text.front() == '\\' || text.front() == '/')) text.remove_prefix(1);
  return base / std::filesystem::path(text);
}

}  // namespace velmara::platform

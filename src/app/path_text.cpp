// Splitting stored path texts into root, folders and name.
#include "app/path_text.h"

#include <vector>

namespace velmara::app {
namespace {

// Cuts stored path texts into views of the caller's text, so a result lasts only as long as that
// text does. The Windows-aware half picks the separators from how the path begins, measures the
// root, then walks back from the end to the last component; parent and name both come from that
// one split. The posix_ functions skip these steps and look for "/" only.
bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The separators of a stored path: "/", and "\" too in a path written by Windows; tested per
// byte, as the walks below look at every byte of a name.
struct Separators {
  bool backslash = false;
  bool operator()(char c) const { return c == '/' || (backslash && c == '\\'); }
  std::string_view all() const { return backslash ? "/\\" : "/"; }
};

Separators separators(std::string_view path) {
  return Separators{is_windows_path(path)};
}

// Length of the root prefix: "/" (and repeats), "X:\", "X:", "\\server\share\".
std::size_t root_length(std::string_view path, Separators is_separator) {
  std::size_t at = 0;
  // For "\\srv\share\a.wav" the server ends at 5 and the share at 11; the loop below takes the
  // separator too, giving a root of 12.
  if (path.starts_with("\\\\")) {
    // \\server\share
    auto server_end = path.find_first_of(is_separator.all(), 2);
    // A server with no share after it is all root, so it has neither parent nor name.
    if (server_end == std::string_view::npos) return path.size();
    auto share_end = path.find_first_of(is_separator.all(), server_end + 1);
    at = share_end == std::string_view::npos ? path.size() : share_end;
  } else if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':') {
    at = 2;
  }
  while (at < path.size() && is_separator(path[at])) ++at;
  return at;
}

struct LastComponent {
  std::size_t start;
  std::size_t end;
};

std::optional<LastComponent> last_component(std::string_view path, Separators is_separator,
                                            std::size_t root) {
  std::size_t end = path.size();
  // Each round drops trailing separators and takes one component; a "." is passed over, so
  // "/a/b/." yields "b". The walk never goes below root.
  for (;;) {
    while (end > root && is_separator(path[end - 1])) --end;
    if (end <= root) return std::nullopt;
    std::size_t start = end;
    while (start > root && !is_separator(path[start - 1])) --start;
    if (path.substr(start, end - start) != ".") return LastComponent{start, end};
    end = start;
  }
}

}  // namespace

bool is_windows_path(std::string_view path) {
  if (path.starts_with("\\\\")) return true;
  return path.size() >= 2 && is_letter(path[0]) && path[1] == ':';
}

PathSplit split_parent_and_name(std::string_view path) {
  const Separators is_separator = separators(path);
  const std::size_t root = root_length(path, is_separator);
  auto last = last_component(path, is_separator, root);
  if (!last) return {};
  // Stopping at root keeps the root's own separator: "C:\b.wav" has a root of 3, so the backslash
  // stays in the parent.
  std::size_t end = last->start;
  while (end > root && is_separator(path[end - 1])) --end;
  PathSplit split{path.substr(0, end), path.substr(last->start, last->end - last->start)};
  // Only the name is dropped; "/a/.." still has the parent "/a".
  if (split.name == "..") split.name.reset();
  return split;
}

std::optional<std::string_view> parent_text(std::string_view path) {
  return split_parent_and_name(path).parent;
}

std::optional<std::string_view> file_name_text(std::string_view path) {
  return split_parent_and_name(path).name;
}

std::string_view posix_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view posix_parent(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // Skips a whole run of slashes: in "/a//b.wav" the last slash is at 3 and the last other
  // character before it at 1, giving "/a".
  const auto end = path.find_last_not_of('/', slash);
  return end == std::string_view::npos ? path.substr(0, 1) : path.substr(0, end + 1);
}

namespace {

// Where the extension of a file name starts; the name's size when it has none.
std::size_t extension_start(std::string_view name) {
  if (name == "." || name == "..") return name.size();
  const auto dot = name.rfind('.');
  // A leading dot starts no extension, while a final one does: "a." splits into "a" and ".".
  return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

}  // namespace

std::string_view posix_stem(std::string_view path) {
  const std::string_view name = posix_file_name(path);
  return name.substr(0, extension_start(name));
}

std::string_view posix_extension(std::string_view path) {
  const std::string_view name = posix_file_name(path);
  return name.substr(extension_start(name));
}

}  // namespace velmara::app

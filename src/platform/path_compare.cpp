// Component-wise path comparison with the Unicode forms of a name taken as one.
#include "platform/path_compare.h"

#include "text/lower_case.h"
#include "text/utf8.h"

namespace velmara::platform {
namespace {

bool is_rooted(std::string_view path) {
  return path.starts_with('/') || path.starts_with('\\');
}

}  // namespace

bool is_drive_letter(std::string_view part) {
  return part.size() == 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// Splits at either separator, so "/a//./b\c" gives "a", "b", "c". A ".." stays a component and is
// not resolved. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Equal bytes settle most of the work cheaply; normalising, which builds new strings, is left for
// two valid UTF-8 names that both hold non-ASCII characters.
bool same_component(std::string_view a, std::string_view b, bool first) {
  if (a == b) return true;
  if (first && is_drive_letter(a) && is_drive_letter(b))
    return text::lower_ascii(a[0]) == text::lower_ascii(b[0]);
  // An ASCII name has one form only, and bytes that are not UTF-8 have no form to compare.
  if (text::is_ascii(a) || text::is_ascii(b) || !text::is_valid_utf8(a) || !text::is_valid_utf8(b))
    return false;
  // An "é" stored as one code point and one stored as "e" plus a combining accent become the same
  // bytes here.
  return text::nfc(a) == text::nfc(b);
}

// Comparing whole components means "/music" covers "/music/a.wav" but not "/musical/a.wav", which
// a plain text prefix would accept.
bool path_starts_with(std::string_view path, std::string_view entry) {
  const auto whole = path_components(path);
  const auto prefix = path_components(entry);
  if (prefix.size() > whole.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!same_component(whole[i], prefix[i], i == 0)) return false;
  }
  return true;
}

bool same_path(std::string_view a, std::string_view b) {
  // Splitting drops the leading separator, so "/a" and "a" have equal components; only this check
  // tells them apart.
  if (is_rooted(a) != is_rooted(b)) return false;
  const auto pa = path_components(a);
  const auto pb = path_components(b);
  if (pa.size() != pb.size()) return false;
  for (std::size_t i = 0; i < pa.size(); ++i) {
    if (!same_component(pa[i], pb[i], false)) return false;
  }
  return true;
}

}  // namespace velmara::platform

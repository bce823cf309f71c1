// The copy markers are ASCII, and no non-ASCII character case-folds to any of their letters, so an
// ASCII case-insensitive byte search finds them exactly where they begin in the name. The two
// patterns can only change a name that ends in a digit, "M" or "copy"; other names skip them.
#include "app/root_name.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace velmara::app {
namespace {

struct Patterns {
  // \p{Nd}: any Unicode decimal digit, not only 0-9.
  RE2 numbered_suffix{R"(^(?P<base>.+?)(?:\.(?:\p{Nd}+|M))*$)"};
  RE2 copy_suffix{R"((?i)^(?P<base>.+?)[ .]copy(?: \p{Nd}+)?$)"};
};

const Patterns& patterns() {
  static const Patterns* compiled = [] {
    auto* p = new Patterns();  // shared read-only by every worker for the life of the process
    if (!p->numbered_suffix.ok() || !p->copy_suffix.ok()) {
      fputs("Invalid hardcoded regex\n", stderr);
      std::abort();
    }
    return p;
  }();
  return *compiled;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                 static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (used <= 0) return false;
    i += static_cast<std::size_t>(used);
  }
  return true;
}

bool is_white_space(utf8proc_int32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Code point ending at `end` (valid UTF-8 assumed) and its byte length.
std::pair<utf8proc_int32_t, std::size_t> last_code_point(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  utf8proc_int32_t cp = 0;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + start),
                   static_cast<utf8proc_ssize_t>(text.size() - start), &cp);
  return {cp, text.size() - start};
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    auto [cp, length] = last_code_point(text);
    if (!is_white_space(cp)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    utf8proc_int32_t cp = 0;
    auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                 static_cast<utf8proc_ssize_t>(text.size()), &cp);
    if (used <= 0 || !is_white_space(cp)) break;
    text.remove_prefix(static_cast<std::size_t>(used));
  }
  return trim_end(text);
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// First position of the lower-case ASCII `marker` in `text`, ignoring ASCII case.
std::size_t find_ignoring_case(std::string_view text, std::string_view marker) {
  if (marker.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + marker.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < marker.size() && ascii_lower(text[i + j]) == marker[j]) ++j;
    if (j == marker.size()) return i;
  }
  return std::string_view::npos;
}

bool is_decimal_digit(utf8proc_int32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 0x80 && utf8proc_category(cp) == UTF8PROC_CATEGORY_ND);
}

// Length of the run of decimal digits that ends the text, in bytes.
std::size_t trailing_digits(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size()) {
    auto [cp, size] = last_code_point(text.substr(0, text.size() - length));
    if (!is_decimal_digit(cp)) break;
    length += size;
  }
  return length;
}

// The numbered-suffix pattern can only shorten a name whose last part is ".<digits>" or ".M"
// with something before it; for any other name its base is the whole name.
bool may_have_numbered_suffix(std::string_view name) {
  std::size_t digits = trailing_digits(name);
  std::size_t part = digits > 0 ? digits : (name.ends_with('M') ? 1 : 0);
  return part > 0 && name.size() >= part + 2 && name[name.size() - part - 1] == '.';
}

// The copy-suffix pattern needs "copy" or "copy <digits>" at the end, after a space or a dot.
bool may_have_copy_suffix(std::string_view name) {
  std::size_t digits = trailing_digits(name);
  if (digits > 0) {
    if (name.size() < digits + 1 || name[name.size() - digits - 1] != ' ') return false;
    name.remove_suffix(digits + 1);
  }
  if (name.size() < 6) return false;
  char separator = name[name.size() - 5];
  return (separator == ' ' || separator == '.') &&
         find_ignoring_case(name.substr(name.size() - 4), "copy") == 0;
}

std::string_view strip_copy_suffixes(std::string_view name) {
  name = trim(name);
  for (std::string_view marker : {std::string_view(" copy."), std::string_view(".copy.")}) {
    if (auto at = find_ignoring_case(name, marker); at != std::string_view::npos) name = name.substr(0, at);
  }
  const Patterns& p = patterns();
  for (;;) {
    std::size_t before = name.size();
    re2::StringPiece base;
    if (may_have_numbered_suffix(name) &&
        RE2::FullMatch(re2::StringPiece(name.data(), name.size()), p.numbered_suffix, &base)) {
      name = std::string_view(base.data(), base.size());
    }
    if (may_have_copy_suffix(name) &&
        RE2::FullMatch(re2::StringPiece(name.data(), name.size()), p.copy_suffix, &base)) {
      name = trim_end(std::string_view(base.data(), base.size()));
    }
    if (name.size() == before) break;
  }
  return name;
}

}  // namespace

std::string root_file_name(std::string_view path, bool split_mono, const RootNameOptions& options) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view file_name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  std::string_view stem = file_name;
  std::optional<std::string_view> extension;
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name == "/") {
    stem = {};
  } else if (auto dot = file_name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = file_name.substr(0, dot);
    extension = file_name.substr(dot + 1);
  }

  std::string_view name = "Invalid Filestem";
  if (!stem.empty() && valid_utf8(stem)) {
    name = stem;
    if (split_mono) {
      if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    }
  }
  name = trim(name);
  if (options.strip_tags) {
    for (const std::string& tag : options.tags) {
      if (tag.empty()) continue;  // an empty tag would cut every name to nothing
      if (auto at = name.find(tag); at != std::string_view::npos) {
        name = name.substr(0, at);
        break;
      }
    }
  }
  if (options.strip_copies) name = strip_copy_suffixes(name);

  std::string root(name);
  if (!options.ignore_filetype) {
    root += '.';
    root += extension && valid_utf8(*extension) ? *extension : std::string_view("Invalid Extension");
  }
  return root;
}

}  // namespace velmara::app

// The copy markers are ASCII, and no non-ASCII character case-folds to any of their letters, so an
// ASCII case-insensitive byte search finds them exactly where they begin in the name. The two
// patterns can only change a name that ends in a digit, "M" or "copy"; other names skip them.
#include "app/root_name.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "text/lower_case.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace velmara::app {
using text::is_decimal_digit;
using text::is_valid_utf8;
using text::last_code_point;
using text::lower_ascii;
using text::trim_unicode_space;
using text::trim_unicode_space_end;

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

// First position of the lower-case ASCII `marker` in `text`, ignoring ASCII case.
std::size_t find_ignoring_case(std::string_view text, std::string_view marker) {
  if (marker.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + marker.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < marker.size() && lower_ascii(text[i + j]) == marker[j]) ++j;
    if (j == marker.size()) return i;
  }
  return std::string_view::npos;
}

// Length of the run of decimal digits that ends the text, in bytes.
std::size_t trailing_digits(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size()) {
    auto last = last_code_point(text.substr(0, text.size() - length));
    if (!last || !is_decimal_digit(last->value)) break;
    length += last->length;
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
  name = trim_unicode_space(name);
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
      name = trim_unicode_space_end(std::string_view(base.data(), base.size()));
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
  if (!stem.empty() && is_valid_utf8(stem)) {
    name = stem;
    if (split_mono) {
      if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    }
  }
  name = trim_unicode_space(name);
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
    root += extension && is_valid_utf8(*extension) ? *extension : std::string_view("Invalid Extension");
  }
  return root;
}

}  // namespace velmara::app

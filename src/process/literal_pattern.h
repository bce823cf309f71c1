// A find text as an RE2 pattern that matches exactly that text (every special character
// escaped), in letter case or by Unicode simple case folding, and the replacement of every
// non-overlapping occurrence, left to right, by a text taken as it is: "$1" and "\1" are never
// expanded. Bytes of a value outside the occurrences are kept, valid UTF-8 or not.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace re2 {
class RE2;
}

namespace velmara::process {

class LiteralPattern {
 public:
  // Fails with RE2's reason; for the size limit "Compiled regex exceeds size limit of {} bytes.".
  static Result<LiteralPattern> compile(std::string_view find, bool case_sensitive);
  LiteralPattern(LiteralPattern&&) noexcept;
  LiteralPattern& operator=(LiteralPattern&&) noexcept;
  ~LiteralPattern();

  // `text` with every occurrence replaced by `with`; `text` itself when there is none.
  std::string replace_all(std::string_view text, std::string_view with) const;

 private:
  explicit LiteralPattern(std::unique_ptr<re2::RE2> regex);
  std::unique_ptr<re2::RE2> regex_;
};

}  // namespace velmara::process

// Our own loop over RE2's matches, so the replacement is never read as a rewrite string.
#include "process/literal_pattern.h"

#include <re2/re2.h>

namespace velmara::process {

// Compiles a find text into an RE2 pattern that matches it literally, then walks the matches in a
// value, copying the stretches between them and putting the replacement in unread. The constructor
// is private, so a pattern comes from a successful compile and replace_all uses the regex without
// a check; a moved-from object holds no regex and must be assigned before it is used again.
LiteralPattern::LiteralPattern(std::unique_ptr<re2::RE2> regex) : regex_(std::move(regex)) {}
LiteralPattern::LiteralPattern(LiteralPattern&&) noexcept = default;
LiteralPattern& LiteralPattern::operator=(LiteralPattern&&) noexcept = default;
LiteralPattern::~LiteralPattern() = default;

Result<LiteralPattern> LiteralPattern::compile(std::string_view find, bool case_sensitive) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(case_sensitive);
  auto regex = std::make_unique<RE2>(RE2::QuoteMeta(re2::StringPiece(find.data(), find.size())), options);
  if (regex->error_code() == RE2::ErrorPatternTooLarge)
    return fail("Compiled regex exceeds size limit of {} bytes.", options.max_mem());
  if (!regex->ok()) return fail_text(regex->error());
  return LiteralPattern(std::move(regex));
}

std::string LiteralPattern::replace_all(std::string_view text, std::string_view with) const {
  const re2::StringPiece input(text.data(), text.size());
  std::string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  bool found = false;
  re2::StringPiece match;
  while (at <= text.size() && regex_->Match(input, at, text.size(), RE2::UNANCHORED, &match, 1)) {
    const auto begin = static_cast<std::size_t>(match.data() - text.data());
    const std::size_t end = begin + match.size();
    // Copies the stretch since the last match. With "-" replaced by "+" in "a-b-c", the matches at
    // 1 and 3 add "a+" and "b+", and the "c" is appended after the loop.
    out.append(text.substr(copied, begin - copied));
    out.append(with);
    copied = end;
    found = true;
    at = end > begin ? end : end + 1;  // a find text is never empty; this only guards the loop
  }
  if (!found) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace velmara::process

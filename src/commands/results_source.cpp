/*
 * Reads the url and opening name a page's results carry, checks that pair against the source open
 * now, and makes names for openings that came without one.
 */
#include "commands/results_source.h"

#include <nlohmann/json.hpp>

#include "app/json_scalars.h"
#include "platform/random.h"

namespace velmara::commands {

Result<ResultsSource> ResultsSource::from_json_value(const Json& value) {
  if (!value.is_object()) return app::invalid_json_type(value, "struct ResultsSource");
  ResultsSource source;
  // Both keys take the same path, in this order: an object with neither reports `url`. An empty
  // string passes here.
  for (auto [key, into] : {std::pair{"url", &source.url}, std::pair{"open", &source.open}}) {
    auto found = value.find(key);
    if (found == value.end()) return fail("missing field `{}`", key);
    auto text = app::read_json_string(*found);
    if (!text) return tl::unexpected(text.error());
    *into = std::move(*text);
  }
  return source;
}

Result<void> check_results_source(const ResultsSource& results, const sources::Database& open_source) {
  // The same url with another opening name is refused, and an empty name never matches, even an
  // empty identity.
  const bool same = open_source.identity && !results.open.empty() &&
                    results.open == open_source.identity->open && results.url == open_source.url;
  if (!same) return fail_text(std::string(kOtherSourceText), ErrorKind::refused);
  return {};
}

Result<std::string> unnamed_opening() {
  auto random = platform::random_hex(16);
  if (!random) return tl::unexpected(random.error());
  return "back-end-" + *random;
}

}  // namespace velmara::commands

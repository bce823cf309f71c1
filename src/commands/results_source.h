// The source a page's results came from, as remove_records and replace_metadata name it: the URL
// and the opening that produced them. A run acts only on results of the opening that is the
// open source now; a re-open of the same file is another opening.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "sources/database.h"

namespace velmara::commands {

inline constexpr std::string_view kOtherSourceText = "These results are from another database. Search again.";

struct ResultsSource {
  std::string url;
  std::string open;

  // {"url": text, "open": text}.
  static Result<ResultsSource> from_json_value(const Json& value);
};

// Nothing when `results` came from the opening `open_source` stands for; kOtherSourceText (refused)
// otherwise.
Result<void> check_results_source(const ResultsSource& results, const sources::Database& open_source);

// A fresh name for an opening the opener left unnamed.
Result<std::string> unnamed_opening();

}  // namespace velmara::commands

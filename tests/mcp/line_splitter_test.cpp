// Lines of a stream fed in uneven pieces, with the bound.
#include "mcp/line_splitter.h"

#include <gtest/gtest.h>

namespace velmara::mcp {
namespace {

// Every line as its text, or "<too long>", fed `step` bytes at a time, the unterminated tail last.
std::vector<std::string> split(std::string_view bytes, std::size_t limit, std::size_t step) {
  LineSplitter lines(limit);
  std::vector<std::string> out;
  auto take = [&](StreamLine line) {
    out.push_back(line.too_long ? "<too long>" : line.text);
    return true;
  };
  for (std::size_t at = 0; at < bytes.size(); at += step) lines.feed(bytes.substr(at, step), take);
  if (auto last = lines.finish()) take(std::move(*last));
  return out;
}

TEST(LineSplitter, SplitsAtLineFeedsWhateverThePieces) {
  struct Case {
    std::string bytes;
    std::size_t limit;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nbc\r\n\n d \r\ntail", 10, {"a", "bc", "", " d ", "tail"}},
      {"a\r\r\nb\rc\n", 10, {"a\r", "b\rc"}},
      {"12345\n123456\n1234\r\n", 5, {"12345", "<too long>", "1234"}},
      // An over-long line is reported once and skipped to its end; the next line is whole again.
      {std::string(40, 'x') + "\nok\n" + std::string(12, 'y'), 10, {"<too long>", "ok", "<too long>"}},
      {"", 10, {}},
  };
  for (const Case& c : cases)
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1000}})
      EXPECT_EQ(split(c.bytes, c.limit, step), c.lines) << c.bytes << " step " << step;
}

TEST(LineSplitter, AFalseTakeStopsAndAWiderLimitAppliesToTheNextLine) {
  LineSplitter lines(4);
  std::vector<std::string> seen;
  bool more = lines.feed("tok\nlonger line\nnext\n", [&](StreamLine line) {
    seen.push_back(line.too_long ? "<too long>" : line.text);
    if (seen.size() == 1) lines.set_limit(100);
    return line.text != "longer line";
  });
  EXPECT_FALSE(more);
  EXPECT_EQ(seen, (std::vector<std::string>{"tok", "longer line"}));
}

}  // namespace
}  // namespace velmara::mcp

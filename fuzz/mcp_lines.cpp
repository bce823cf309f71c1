// The assistant link's outside bytes: a stream cut into lines under a bound (chunk size from the
// first byte), each line read as JSON-RPC and answered as the message layer would, and the whole
// input read as an endpoint file and as a token line.
#include <cstdint>
#include <string>
#include <string_view>

#include "mcp/endpoint.h"
#include "mcp/line_splitter.h"
#include "mcp/message.h"

using namespace velmara::mcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.empty()) return 0;
  std::size_t chunk = static_cast<unsigned char>(bytes.front()) % 64 + 1;
  bytes.remove_prefix(1);

  LineSplitter lines(chunk * 16);
  auto take = [](StreamLine line) {
    if (line.too_long) return true;
    auto parsed = parse_mcp_line(line.text);
    if (!parsed) {
      (void)dump_compact(parse_error_message(parsed.error()));
      return true;
    }
    if (auto request = read_request(*parsed)) {
      auto answer = dispatch_mcp_method(request->id, request->method, request->params);
      if (!answer) answer = tool_result_message(request->id, tool_call_arguments(request->params));
      (void)dump_compact(*answer);
      (void)tool_call_name(request->params);
    }
    return true;
  };
  for (std::size_t at = 0; at < bytes.size(); at += chunk) lines.feed(bytes.substr(at, chunk), take);
  if (auto last = lines.finish()) take(std::move(*last));

  (void)parse_endpoint(bytes);
  (void)token_line_matches(bytes, std::string(64, 'a'));
  return 0;
}

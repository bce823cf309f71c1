// Inlining the page's start-up globals into the document.
#include "shell/page_document.h"

#include <nlohmann/json.hpp>

namespace velmara::shell {

std::string render_page_document(std::string_view index_html, const Json& globals) {
  // Invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
  std::string data = globals.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string escaped;
  escaped.reserve(data.size());
  for (char c : data) {
    // Dumped JSON has "<" only inside strings, so the escape is valid and the page reads the same
    // value.
    if (c == '<')
      escaped += "\\u003c";
    else
      escaped += c;
  }
  std::string script = "<script>window.__VELMARA__ = " + escaped + ";</script>";
  std::string html(index_html);
  // Matches the first lowercase "</head>" only.
  std::size_t head = html.find("</head>");
  html.insert(head == std::string::npos ? 0 : head, script);
  return html;
}

}  // namespace velmara::shell

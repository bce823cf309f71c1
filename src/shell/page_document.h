// The served page document: the bundle's index.html with one inline script that gives the page,
// before it mounts, the window mode and the saved storage keys.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace velmara::shell {

// Inserts <script>window.__VELMARA__ = {...}</script> before </head> (or at the start when there
// is none). "<" in the data is written as \u003c, so no stored text can end the script.
std::string render_page_document(std::string_view index_html, const Json& globals);

}  // namespace velmara::shell

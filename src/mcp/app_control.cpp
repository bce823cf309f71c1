// The application control tools over the shared state, the window hooks and the shell's exit.
#include "mcp/app_control.h"

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "core/flags.h"
#include "mcp/gui_request.h"

namespace velmara::mcp {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

bool something_runs() {
  return core::search_running.load() || core::processing_running.load() || core::transfer_running.load();
}

// The task owns its timer and a copy of the exit hook; it cannot be called off.
void start_quit_task(const McpApp& app) {
  if (!app.exit) return;
  auto timer = std::make_shared<asio::steady_timer>(app.runtime, kQuitDelay);
  timer->async_wait([timer, exit = app.exit](const boost::system::error_code&) { exit(0); });
}

}  // namespace

asio::awaitable<ToolOutcome> cancel_search(const McpApp& app) {
  core::cancel_requested.exchange(true);
  if (app.state) {
    auto state = co_await app.state->lock();
    state->database.cancelled->store(true);
  }
  co_return McpJson{{"cancelled", true}};
}

McpJson open_app(const McpApp& app) {
  if (app.present_main_window) app.present_main_window();
  return McpJson{{"open", true}};
}

asio::awaitable<ToolOutcome> quit_app(const McpApp& app) {
  if (something_runs()) co_return tl::unexpected(std::string(kQuitRefused));
  // A named request: GCC 12 destroys a temporary coroutine argument twice.
  McpGuiRequest request{"quit_app", McpJson::object(), 30s, &app};
  GuiReply page = co_await mcp_gui_request(std::move(request));
  if (!page) co_return tl::unexpected(page.error());
  // A run may have started while the page was asked.
  if (something_runs()) co_return tl::unexpected(std::string(kQuitRefused));
  start_quit_task(app);
  co_return McpJson{{"note", "Velmara is quitting. Any tool opens it again."}, {"quit", true}};
}

}  // namespace velmara::mcp

// The search commands served as the desktop serves them, for the benchmarks that time a command
// as the page waits for it: the real router, command table and page server on loopback, and a page
// connected to the event socket that sends its requests (support/page_client.h).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.h"
#include "commands/router.h"
#include "shell/page_server.h"
#include "store/store_context.h"
#include "page_client.h"
#include "report.h"
#include "support/page_session.h"

namespace velmara::bench {

namespace asio = boost::asio;

// The router with the search command group behind the page server, wired as the desktop wires
// them, and a page listening on the event socket.
class ServedSearch {
 public:
  // `store`, when given, is the saved-data store the searches use and fill.
  explicit ServedSearch(store::StoreContext* store = nullptr) {
    auto table = std::make_shared<commands::CommandTable>();
    commands::register_search_commands(*table);
    auto context = std::make_shared<commands::CommandContext>();
    context->events = &events_;
    context->state = std::make_shared<commands::SharedAppState>();
    context->runtime = runtime_.get_executor();
    context->blocking = blocking_.get_executor();
    context->search_thread = searching_.get_executor();
    context->store = store;
    router_.emplace(table, context, runtime_.get_executor(), runtime_.get_executor());
    shell::PageServerHandlers handlers;
    handlers.invoke = [this](std::string name, std::optional<Json> payload, shell::InvokeReply reply) {
      return router_->invoke(commands::Invocation{std::move(name), std::move(payload)}, std::move(reply));
    };
    auto started =
        shell::PageServer::start(runtime_, shell::PageServerOptions{0, token_}, std::move(handlers));
    if (!started) {
      std::fprintf(stderr, "page server: %s\n", started.error().message.c_str());
      std::exit(1);
    }
    server_ = std::move(*started);
    // The launch below is answered by the runtime's threads.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { runtime_.run(); });
    auto session = test_support::open_page_session(server_->port(), token_);
    if (!session) {
      std::fprintf(stderr, "page server: %s\n", session.error().message.c_str());
      std::exit(1);
    }
    session_ = std::move(*session);
    events_.server = server_.get();
    page_.emplace(server_->port(), session_);
    while (server_->page_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServedSearch() {
    events_.server = nullptr;
    page_.reset();
    server_.reset();
    work_.reset();
    runtime_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
    searching_.join();
  }

  // POST /invoke/<name>, timed until the last byte of the reply.
  Received invoke(const std::string& name, const std::string& body) {
    return invoke_as_page(server_->port(), session_, name, body);
  }

 private:
  class PageEvents : public core::EventSink {
   public:
    void emit(std::string_view event, const Json& payload) override {
      if (auto* to = server.load()) to->emit(event, payload);
    }
    void emit_written(std::string_view event, std::string_view payload) override {
      if (auto* to = server.load()) to->emit_written(event, payload);
    }
    void emit_written_all(std::span<const core::WrittenEvent> events) override {
      if (auto* to = server.load()) to->emit_written_all(events);
    }
    std::atomic<shell::PageServer*> server{nullptr};
  };

  std::string token_ = std::string(64, 'b');
  test_support::PageSession session_;
  PageEvents events_;
  asio::io_context runtime_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{runtime_.get_executor()};
  asio::thread_pool blocking_{4};
  asio::thread_pool searching_{1};
  std::vector<std::thread> threads_;
  std::optional<commands::Router> router_;
  std::unique_ptr<shell::PageServer> server_;
  std::optional<PageListener> page_;
};

}  // namespace velmara::bench

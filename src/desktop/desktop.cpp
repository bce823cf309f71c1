// Start-up of the desktop application, in one sequence: chores before the log, the log and
// crash report, the configuration (built on a thread with an 8 MiB stack), setup (banner,
// system line, notes, the store, AppState), the router and page server, the assistant link, then
// the window loop.
// There is no shutdown step: the process ends when the main window closes.
#include "desktop/desktop.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/playback/playback_thread.h"
#include "commands/command_table.h"
#include "commands/shell_commands.h"
#include "commands/version.h"
#include "core/flags.h"
#include "desktop/browser_launch.h"
#include "desktop/startup_chores.h"
#include "desktop/window_mode.h"
#include "logging/crash_report.h"
#include "logging/file_log.h"
#include "logging/log.h"
#include "logging/system_description.h"
#include "mcp/connect.h"
#include "mcp/endpoint.h"
#include "mcp/gui_request.h"
#include "mcp/link_server.h"
#include "platform/drives.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "platform/own_process.h"
#include "platform/signal_stack.h"
#include "platform/trash.h"
#include "process/swap.h"
#include "runtime/admission_gate.h"
#include "runtime/worker_thread.h"
#include "shell/page_bundle.h"
#include "shell/page_document.h"
#include "shell/page_server.h"
#include "shell/security.h"
#include "store/maintenance.h"
#include "store/store_context.h"
#include "store/store_open.h"
#include "window/window_module.h"

namespace velmara::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoggingTarget = "velmara_lib::logging";

// The generated configuration: the one window and the page bundle.
struct ShellConfig {
  std::string identifier = "com.Velmara";
  shell::WindowSpec main_window{"main", "", std::string(commands::kProductName), 1400, 900};
  shell::AssetLookup assets;
};

ShellConfig build_config() {
  ShellConfig config;
  config.assets = shell::find_page_asset;
  if (config.assets("/index.html") == nullptr) throw std::runtime_error("the page bundle has no index.html");
  return config;
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
ShellConfig build_config_on_large_stack() {
  struct Job {
    ShellConfig config;
    bool failed = false;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        platform::give_thread_signal_stack();
        auto* job = static_cast<Job*>(data);
        try {
          job->config = build_config();
        } catch (const std::exception&) {
          job->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    logging::logger(kLoggingTarget).critical("unable to create thread with 8MiB stack");
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fputs("Velmara: the generated shell configuration failed while it was being created\n", stderr);
    std::exit(101);
  }
  return job.config;
}

// Events go to the page server once it listens; earlier ones have no page to reach.
class PageEvents : public core::EventSink {
 public:
  void attach(shell::PageServer* server) { server_.store(server); }
  void emit(std::string_view event, const Json& payload) override {
    if (auto* server = server_.load()) server->emit(event, payload);
  }
  void emit_written(std::string_view event, std::string_view payload) override {
    if (auto* server = server_.load()) server->emit_written(event, payload);
  }
  void emit_written_all(std::span<const core::WrittenEvent> events) override {
    if (auto* server = server_.load()) server->emit_written_all(events);
  }

 private:
  std::atomic<shell::PageServer*> server_{nullptr};
};

void log_page_line(std::string_view level, std::string_view message) {
  auto& log = logging::logger("webview");
  if (level == "error")
    log.error("{}", message);
  else if (level == "warn")
    log.warn("{}", message);
  else if (level == "info")
    log.info("{}", message);
  else if (level == "debug")
    log.debug("{}", message);
  else
    log.trace("{}", message);
}

std::string_view mode_name(WindowMode mode) {
  switch (mode) {
    case WindowMode::Webview:
      return "webview";
    case WindowMode::Browser:
      return "browser";
    case WindowMode::None:
      return "none";
  }
  return "none";
}

// After the start-up line nothing goes to standard output: a pipe that nobody reads must never
// block a thread that writes (a library's messages, say).
void release_stdout(spdlog::logger& log) {
  if (auto released = platform::release_stdout(); !released) log.warn("{}", released.error().message);
}

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace

int run_desktop() {
  // Before any logger: chores whose outcome waits as notes.
  std::vector<std::string> notes;
  for (const CopyJob& job : previous_folder_jobs(platform::roaming_data_dir(), platform::local_data_dir(),
                                                 platform::app_data_dir(), platform::log_dir()))
    run_copy_job(job, notes);
  std::vector<fs::path> scan_folders{platform::app_data_dir()};
  if (auto roaming = platform::roaming_data_dir()) scan_folders.push_back(*roaming / "velmara");
  remove_leftover_scan_files(scan_folders, notes);

  auto window_mode =
      choose_window_mode(std::getenv("VELMARA_WINDOW"),
                         std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr);
  auto port = choose_port(std::getenv("VELMARA_PORT"));
  if (!window_mode || !port) {
    std::fprintf(stderr, "Velmara: %s\n",
                 (!window_mode ? window_mode.error() : port.error()).message.c_str());
    return 2;
  }

  logging::start_file_log();
  logging::install_crash_report();
  ShellConfig config = build_config_on_large_stack();

  // setup
  auto& log = logging::logger(kLoggingTarget);
  log.info("==== Velmara v{} started ====", commands::kPackageVersion);
  std::string one_line;
  for (char c : logging::system_description()) one_line += c == '\n' ? std::string(" | ") : std::string(1, c);
  log.info("{}", one_line);
  log.info("Log folder: {}", platform::log_dir().string());
  for (const std::string& note : notes) log.info("{}", note);
  // Swaps that a run left unfinished are settled before any command can start another run.
  process::settle_swaps(process::default_journal_folder(), {});

  asio::io_context runtime;
  auto runtime_work = asio::make_work_guard(runtime);
  asio::io_context serial;
  auto serial_work = asio::make_work_guard(serial);
  // Every thread below is prepared: a signal stack for it and for the TBB workers of its work.
  runtime::prepare_worker_thread();
  asio::thread_pool blocking(0);
  std::vector<std::thread> blocking_threads;
  for (int i = 0; i < 4; ++i)
    blocking_threads.push_back(runtime::start_worker_thread([&blocking] { blocking.attach(); }));
  asio::thread_pool searching(0);
  std::thread search_thread = runtime::start_worker_thread([&searching] { searching.attach(); });
  std::vector<std::thread> runtime_threads;
  unsigned runtime_count = std::max(4u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < runtime_count; ++i)
    runtime_threads.push_back(runtime::start_worker_thread([&runtime] { runtime.run(); }));
  std::thread serial_thread = runtime::start_worker_thread([&serial] { serial.run(); });

  PageEvents events;
  store::VelmaraState store_state;
  store::StoreContext store_context = store::system_store_context(store_state, &events);
  auto& store_log = logging::logger("velmara_lib::velmara_db");
  auto opened = store::open_saved_data_at_startup(store_context);
  if (opened) {
    store_log.info("velmara.sqlite: {} (schema {})", opened->store.path.string(), opened->schema_version);
    store_state.replace(opened->store);
  } else {
    store_log.error("velmara.sqlite unavailable: {}", opened.error().message);
  }
  store::start_saved_data_maintenance(runtime.get_executor(), store_context);

  // The playback thread starts now and opens the output device, not at the first click. Its
  // answer is logged when it comes: start-up never waits on a device, whose opening can take a
  // large part of a second, and a first Play queues behind it.
  playback::playback_thread();
  asio::post(blocking, [&log] {
    if (auto audio = playback::send_playback_command(playback::Stop{}); audio) {
      log.info("Audio system initialized successfully");
    } else {
      log.warn("Audio system initialization warning: {}", audio.error().message);
    }
  });

  auto state = std::make_shared<commands::SharedAppState>();

  // The shell: storage mirror, store file, router, page server.
  auto ui_storage = shell::UiStorage::open(platform::app_data_dir() / "ui-storage.json");
  if (!ui_storage) log.warn("Page storage starts empty: {}", ui_storage.error().message);
  shell::UiStorage storage =
      ui_storage ? std::move(*ui_storage) : shell::UiStorage(platform::app_data_dir() / "ui-storage.json");
  shell::KvStore kv_store(platform::app_data_dir() / "velmara-save-store");

  // Only this mode loads the window toolkit.
  std::unique_ptr<window::WebviewHost> webview;
  if (*window_mode == WindowMode::Webview) {
    auto created = window::module_beside_executable().and_then(window::open_webview_host);
    if (!created) {
      log.error("{}", created.error().message);
      std::fprintf(stderr, "Velmara: %s\n", created.error().message.c_str());
      end_process(1);
    }
    webview = std::move(*created);
  }

  commands::ShellServices services{&storage, &kv_store, webview.get(), ""};
  auto table = commands::build_command_table(services, [](commands::CommandTable& more) {
    mcp::register_window_round_trip_commands(more);
    mcp::register_connect_commands(more);
  });
  auto context = std::make_shared<commands::CommandContext>();
  context->events = &events;
  context->state = state;
  context->runtime = runtime.get_executor();
  context->blocking = blocking.get_executor();
  context->search_thread = searching.get_executor();
  context->store = &store_context;
  commands::Router router(table, context, serial.get_executor(), runtime.get_executor());

  auto token = shell::new_launch_token();
  if (!token) {
    log.error("{}", token.error().message);
    end_process(1);
  }
  shell::PageServerHandlers handlers;
  handlers.invoke = [&router](std::string name, std::optional<Json> payload, shell::InvokeReply reply) {
    return router.invoke(commands::Invocation{std::move(name), std::move(payload)}, std::move(reply));
  };
  handlers.log = log_page_line;
  WindowMode mode = *window_mode;
  handlers.render_page = [&storage, mode](std::string_view html) {
    return shell::render_page_document(html,
                                       Json{{"mode", mode_name(mode)}, {"storage", storage.snapshot()}});
  };
  handlers.assets = config.assets;
  // Browser mode hands the launch URL over in a file; once spent, the file goes.
  struct LaunchPage {
    std::mutex mutex;
    std::optional<fs::path> path;
  };
  auto launch_page = std::make_shared<LaunchPage>();
  handlers.launched = [launch_page] {
    std::lock_guard lock(launch_page->mutex);
    std::error_code ignored;
    if (launch_page->path) fs::remove(*launch_page->path, ignored);
  };
  // Raised at start; this is the limit in force.
  const std::uint64_t descriptors = platform::raise_open_file_limit();
  shell::PageServerOptions page_options{*port, *token};
  page_options.limits.max_unadmitted =
      runtime::waiting_share(descriptors, page_options.limits.max_unadmitted);
  auto server = shell::PageServer::start(runtime, std::move(page_options), std::move(handlers));
  if (!server) {
    log.error("{}", server.error().message);
    std::fprintf(stderr, "Velmara: %s\n", server.error().message.c_str());
    end_process(1);
  }
  events.attach(server->get());
  services.base_url = fmt::format("http://127.0.0.1:{}", (*server)->port());
  std::string url = (*server)->launch_url();

  // Last: the assistant link, a task nobody awaits.
  auto assistant = std::make_shared<mcp::McpApp>();
  assistant->runtime = runtime.get_executor();
  assistant->blocking = blocking.get_executor();
  assistant->state = state;
  assistant->events = &events;
  assistant->emit_to = [page_server = server->get()](std::string_view window, std::string_view event,
                                                     const Json& payload) {
    return page_server->emit_to(window, event, payload);
  };
  if (webview) assistant->present_main_window = [host = webview.get()] { host->present("main"); };
  assistant->exit = [](int code) { end_process(code); };
  mcp::McpServerOptions link_options{mcp::mcp_endpoint_path()};
  link_options.max_waiting = runtime::waiting_share(descriptors, link_options.max_waiting);
  mcp::start_mcp_server(assistant, std::move(link_options));

  switch (mode) {
    case WindowMode::None:
      std::printf("Velmara UI: %s\n", url.c_str());
      std::fflush(stdout);
      break;
    case WindowMode::Browser: {
      auto page = write_launch_page(platform::runtime_dir(), (*server)->port(), url);
      Result<void> opened_browser = page.map([&](const fs::path& path) {
        std::lock_guard lock(launch_page->mutex);
        launch_page->path = path;
      });
      if (opened_browser) opened_browser = platform::open_with_desktop(page->string());
      if (!opened_browser) {
        log.error("Could not open the browser: {}", opened_browser.error().message);
        std::printf("Velmara UI: %s\n", url.c_str());
        std::fflush(stdout);
      }
      break;
    }
    case WindowMode::Webview: {
      release_stdout(log);
      config.main_window.url = url;
      webview->run(config.main_window);
      end_process(0);
    }
  }
  release_stdout(log);
  // Serve until killed.
  for (auto& thread : runtime_threads) thread.join();
  end_process(0);
}

}  // namespace velmara::desktop

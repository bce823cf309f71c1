// Memory handed back between searches: five identical Duplicates searches (Basic, filename match,
// four Keep Order rules) over a generated library of 1,000,000 records, one after another in one
// process through the command router, as a user repeating a search in one session runs them. The
// benchmark trims nothing itself: what goes back is what the commands give back. Prints the
// resident memory after the first and after the fifth (goal: within 10 %) and the load average.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "audio/codecs/decoder_helper.h"
#include "commands/app_state.h"
#include "commands/command_table.h"
#include "commands/router.h"
#include "core/reply.h"
#include "support/report.h"
#include "support/search_library.h"

namespace {

using velmara::bench::load_average;

using namespace velmara;
namespace asio = boost::asio;

class NullSink : public core::EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The search commands behind a router, with the runtime, blocking and search threads of the
// application.
class Commands {
 public:
  Commands() {
    auto table = std::make_shared<commands::CommandTable>();
    commands::register_search_commands(*table);
    auto context = std::make_shared<commands::CommandContext>();
    context->events = &sink_;
    context->state = std::make_shared<commands::SharedAppState>();
    context->runtime = runtime_.get_executor();
    context->blocking = blocking_.get_executor();
    context->search_thread = searching_.get_executor();
    router_.emplace(table, context, serial_.get_executor(), runtime_.get_executor());
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { runtime_.run(); });
    threads_.emplace_back([this] { serial_.run(); });
  }
  ~Commands() {
    runtime_work_.reset();
    serial_work_.reset();
    for (auto& thread : threads_) thread.join();
    blocking_.join();
    searching_.join();
  }

  // The reply's size in bytes as the page server would send it; exits on an error.
  std::size_t call(std::string name, Json payload) {
    std::promise<Result<core::Reply>> replied;
    auto reply = replied.get_future();
    router_->invoke({name, std::move(payload)},
                    [&](Result<core::Reply> result) { replied.set_value(std::move(result)); });
    auto result = reply.get();
    if (!result) {
      std::fprintf(stderr, "%s failed: %s\n", name.c_str(), result.error().message.c_str());
      std::exit(1);
    }
    return result->is_text() ? result->text().size() : result->value().dump().size();
  }

  // Returns once the search thread and every thread of the blocking pool are free, so work a
  // command left there (the trim after a search) has ended.
  void await_idle() {
    std::promise<void> searched;
    asio::post(searching_, [&] { searched.set_value(); });
    searched.get_future().wait();
    std::latch all_free(kBlockingThreads);
    std::promise<void> passed;
    std::atomic<int> left{kBlockingThreads};
    for (int i = 0; i < kBlockingThreads; ++i) {
      asio::post(blocking_, [&] {
        all_free.arrive_and_wait();
        if (left.fetch_sub(1) == 1) passed.set_value();
      });
    }
    passed.get_future().wait();
  }

 private:
  NullSink sink_;
  asio::io_context runtime_, serial_;
  asio::executor_work_guard<asio::io_context::executor_type> runtime_work_ = asio::make_work_guard(runtime_);
  asio::executor_work_guard<asio::io_context::executor_type> serial_work_ = asio::make_work_guard(serial_);
  static constexpr int kBlockingThreads = 4;
  asio::thread_pool blocking_{kBlockingThreads};
  asio::thread_pool searching_{1};
  std::optional<commands::Router> router_;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bench::SearchLibrary library("velmara-bench-search-memory");
  const std::filesystem::path& file = library.file();

  const Json enabled = Json::parse(R"({"basic": true, "invalidpath": false, "filename": false,
    "filetags": false, "audiosuite": false, "waveform": false, "duration": false, "min_dur": 0,
    "dbcompare": false, "compare_db": "", "dual_mono": false})");
  Json pref = Json::parse(R"({"columns": [], "match_criteria": ["Filename"], "ignore_filetype": false,
    "tags": [], "autoselects": [], "waveform_search_type": "Exact", "fetch_waveforms": false,
    "similarity_threshold": 80, "batch_size": 100, "safe_folders": [], "safe_playlists": false,
    "preservation_order": [
      {"column": "Pathname", "operator": "Contains", "variable": "Set 00"},
      {"column": "Description", "operator": "IsNotEmpty", "variable": ""},
      {"column": "SampleRate", "operator": "Largest", "variable": ""},
      {"column": "Duration", "operator": "Smallest", "variable": ""}]})");

  {
    Commands commands;
    commands.call("open_db", Json{{"url", "sqlite://" + file.string()}, {"isCompare", false}});
    std::printf("resident after opening: %.1f MiB\n", resident_mib());
    std::vector<double> after;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const std::size_t bytes = commands.call("search", Json{{"enabled", enabled}, {"pref", pref}});
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      commands.await_idle();
      after.push_back(resident_mib());
      std::printf("search %d: %.2f s, reply %zu bytes, resident %.1f MiB (%s)\n", i + 1, seconds, bytes,
                  after.back(), load_average().c_str());
    }
    std::printf("resident after five identical searches / after one: %.2fx (goal: within 1.10x), %s\n",
                after.back() / after.front(), load_average().c_str());
  }
  return 0;
}

// The search commands as the page runs them, timed from the request to the last byte of the reply
// on the socket: the real router, command table and page server on loopback, a page connected to
// the event socket, a generated library of 1,000,000 records (a third of them copies) on a drive
// that is not connected. Two runs, each against the sqlite3 shell measured in the same run:
//   - a Duplicates search (Basic, filename match, four Keep Order rules) against the shell's
//     GROUP BY of the match column;
//   - a one-group find_metadata of about 640,000 rows against the shell's SELECT of the same rows.
// Prints medians, the ratio with the load average beside it, the reply's bytes per record and the
// peak memory of a search; then 1 -> 8 thread scaling of the search (the library: search_library.h).
// Every pass starts with the memory earlier passes freed handed back, and every reply is checked
// against the first one.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/socket.h>
#include <tbb/global_control.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.h"
#include "commands/router.h"
#include "search_library.h"
#include "shell/page_server.h"
#include "shell/security.h"
#include "sqlite3_shell.h"
#include "support/page_session.h"

namespace {

using namespace velmara;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("load average {} {} {}", one, five, fifteen);
}

// The largest resident set seen while it lives, sampled every 2 ms from /proc/self/statm (the
// process's own high-water mark cannot be reset between passes everywhere).
class PeakMemory {
 public:
  PeakMemory()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  double mib() {
    sample();
    return static_cast<double>(peak_pages_.load()) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
  }

 private:
  void sample() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    long seen = peak_pages_.load();
    while (resident > seen && !peak_pages_.compare_exchange_weak(seen, resident)) {
    }
  }
  std::atomic<long> peak_pages_{0};
  std::jthread sampler_;
};

// What came back for one request: the body is counted and hashed as it arrives, never kept, so
// the process's memory is the server's; both run at memory speed, so the reading page is never
// what holds the reply back.
struct Received {
  unsigned status = 0;
  std::size_t bytes = 0;
  std::size_t records = 0;  // `{"id":` openings
  std::uint64_t digest = 0;
  double seconds = 0;
};

class BodyCounter {
 public:
  explicit BodyCounter(Received& out) : out_(out), hash_(XXH3_createState()) { XXH3_64bits_reset(hash_); }
  ~BodyCounter() { XXH3_freeState(hash_); }
  BodyCounter(const BodyCounter&) = delete;
  BodyCounter& operator=(const BodyCounter&) = delete;

  void add(std::string_view bytes) {
    XXH3_64bits_update(hash_, bytes.data(), bytes.size());
    // An opening split between the previous piece and this one starts in `tail_`.
    std::string seam = tail_;
    seam.append(bytes.substr(0, kOpening.size() - 1));
    out_.records += count(seam) + count(bytes);
    tail_.append(bytes.substr(bytes.size() - std::min(bytes.size(), kOpening.size() - 1)));
    tail_.erase(0, tail_.size() - std::min(tail_.size(), kOpening.size() - 1));
    out_.bytes += bytes.size();
    out_.digest = XXH3_64bits_digest(hash_);
  }

 private:
  static constexpr std::string_view kOpening = "{\"id\":";
  static std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (auto at = text.find(kOpening); at != std::string_view::npos; at = text.find(kOpening, at + 1)) ++n;
    return n;
  }
  Received& out_;
  XXH3_state_t* hash_;
  std::string tail_;  // the piece's last bytes, fewer than an opening
};

// The router with the search command group behind the page server, wired as the desktop wires
// them, and a page listening on the event socket.
class ServedSearch {
 public:
  ServedSearch() {
    auto table = std::make_shared<commands::CommandTable>();
    commands::register_search_commands(*table);
    auto context = std::make_shared<commands::CommandContext>();
    context->events = &events_;
    context->state = std::make_shared<commands::SharedAppState>();
    context->runtime = runtime_.get_executor();
    context->blocking = blocking_.get_executor();
    context->search_thread = searching_.get_executor();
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
    page_ = std::jthread([this](std::stop_token stop) { listen_as_page(stop); });
    while (server_->page_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServedSearch() {
    events_.server = nullptr;
    page_.request_stop();
    ::shutdown(page_socket_.load(), SHUT_RDWR);  // ends the page's blocking read
    page_.join();
    server_.reset();
    work_.reset();
    runtime_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
    searching_.join();
  }

  // POST /invoke/<name>, timed until the last byte of the reply.
  Received invoke(const std::string& name, const std::string& body) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    const std::string request = fmt::format(
        "POST /invoke/{} HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n{}: {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        name, host(), cookie(), shell::kPageKeyHeader, session_.page_key, body.size(), body);
    Received received;
    BodyCounter counter(received);
    const auto start = Clock::now();
    asio::write(socket, asio::buffer(request));
    std::vector<char> buffer(1 << 20);
    std::string head;
    std::optional<std::size_t> length;
    for (;;) {
      boost::system::error_code error;
      std::size_t n = socket.read_some(asio::buffer(buffer), error);
      std::string_view piece(buffer.data(), n);
      if (!length) {
        head.append(piece);
        auto end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
          received.status = static_cast<unsigned>(std::atoi(head.c_str() + 9));
          auto at = head.find("Content-Length: ");
          length = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
          counter.add(std::string_view(head).substr(end + 4));
        }
      } else {
        counter.add(piece);
      }
      if ((length && received.bytes >= *length) || error) break;
    }
    received.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return received;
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
    std::atomic<shell::PageServer*> server{nullptr};
  };

  std::string host() const { return fmt::format("127.0.0.1:{}", server_->port()); }
  std::string cookie() const { return session_.cookie; }

  // Reads every event frame as a page would, until stopped.
  void listen_as_page(std::stop_token stop) {
    websocket::stream<tcp::socket> page(page_io_);
    page.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    page.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
      request.set(beast::http::field::cookie, cookie());
      request.set(beast::http::field::sec_websocket_protocol, session_.websocket_protocols());
    }));
    page.handshake(host(), "/ws");
    page_socket_ = page.next_layer().native_handle();
    beast::flat_buffer frame;
    while (!stop.stop_requested()) {
      boost::system::error_code error;
      page.read(frame, error);
      if (error) return;
      frame.consume(frame.size());
    }
  }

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
  asio::io_context page_io_;
  std::atomic<int> page_socket_{-1};
  std::jthread page_;
};

// One timed command; exits when it fails or its reply differs from the first one of its kind.
struct Command {
  std::string name;
  std::string body;
  std::size_t records = 0;  // expected in the reply
  std::optional<std::uint64_t> digest;

  Received run(ServedSearch& served) {
    malloc_trim(0);  // what earlier passes freed goes back, so each pass's memory is its own
    Received received = served.invoke(name, body);
    if (received.status != 200 || received.records != records || (digest && *digest != received.digest)) {
      std::fprintf(stderr, "%s: status %u, %zu records (expected %zu), digest %016llx\n", name.c_str(),
                   received.status, received.records, records,
                   static_cast<unsigned long long>(received.digest));
      std::exit(1);
    }
    digest = received.digest;
    return received;
  }
};

struct Measured {
  double ours = 0;
  double shell = 0;
  double peak_mib = 0;
  double bytes_per_record = 0;
};

Measured measure(ServedSearch& served, Command& command, const std::filesystem::path& file,
                 const std::string& reference_sql, int runs) {
  command.run(served);  // warm the page cache and take the reply every later pass must give
  bench::sqlite3_shell_seconds(file, reference_sql);
  std::vector<double> ours, shell;
  Measured m;
  for (int i = 0; i < runs; ++i) {
    PeakMemory memory;
    Received received = command.run(served);
    ours.push_back(received.seconds);
    m.peak_mib = std::max(m.peak_mib, memory.mib());
    m.bytes_per_record = static_cast<double>(received.bytes) / static_cast<double>(received.records);
    shell.push_back(bench::sqlite3_shell_seconds(file, reference_sql));
  }
  m.ours = median(ours);
  m.shell = median(shell);
  return m;
}

void print(const char* what, const char* reference, const Measured& m) {
  std::printf("%s: median %.3f s, request to last reply byte\n", what, m.ours);
  std::printf("  sqlite3 shell %s: median %.3f s\n", reference, m.shell);
  std::printf("  ratio (ours / sqlite3): %.2fx (goal: within 3x), %s\n", m.ours / m.shell,
              load_average().c_str());
  std::printf("  reply: %.1f bytes per record; peak memory %.1f MiB\n", m.bytes_per_record, m.peak_mib);
}

std::size_t count_rows(const std::filesystem::path& file, const std::string& where) {
  const std::string command =
      fmt::format("sqlite3 '{}' \"SELECT COUNT(*) FROM justinmetadata WHERE {}\"", file.string(), where);
  FILE* out = popen(command.c_str(), "r");
  unsigned long long n = 0;
  if (out == nullptr || std::fscanf(out, "%llu", &n) != 1) std::exit(1);
  pclose(out);
  return n;
}

}  // namespace

// Arguments name the parts to run ("search", "metadata", "threads"); none runs all three.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> parts(argv + 1, argv + argc);
  auto wanted = [&](std::string_view part) {
    return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
  };
  const bench::SearchLibrary library("velmara-bench-search");
  const std::filesystem::path& file = library.file();
  const std::uint64_t records = bench::SearchLibrary::kRecords;

  ServedSearch served;
  Command open{.name = "open_db",
               .body = Json{{"url", "sqlite://" + file.string()}, {"isCompare", false}}.dump()};
  if (open.run(served).status != 200) return 1;

  constexpr int kRuns = 3;
  const Json enabled = Json::parse(R"({"basic": true, "invalidpath": false, "filename": false,
    "filetags": false, "audiosuite": false, "waveform": false, "duration": false, "min_dur": 0,
    "dbcompare": false, "compare_db": "", "dual_mono": false})");
  auto rule = [](const char* column, const char* op, const char* variable) {
    return Json{{"column", column}, {"operator", op}, {"variable", variable}};
  };
  Json prefs = Json::parse(R"({"columns": [], "match_criteria": ["Filename"], "ignore_filetype": false,
    "tags": [], "autoselects": [], "waveform_search_type": "Exact", "fetch_waveforms": false,
    "similarity_threshold": 80, "batch_size": 100, "safe_folders": [], "safe_playlists": false})");
  prefs["preservation_order"] =
      Json::array({rule("Pathname", "Contains", "Set 00"), rule("Description", "IsNotEmpty", ""),
                   rule("SampleRate", "Largest", ""), rule("Duration", "Smallest", "")});
  Command search{.name = "search",
                 .body = Json{{"enabled", enabled}, {"pref", prefs}, {"folders", nullptr}}.dump(),
                 .records = records};
  if (wanted("search")) {
    const Measured duplicates = measure(
        served, search, file,
        "SELECT Filename, COUNT(*) FROM justinmetadata GROUP BY Filename HAVING COUNT(*) > 1;", kRuns);
    print("duplicates search, 1000000 records", "GROUP BY Filename", duplicates);
  }

  // An "h" in the generated file names: about 64 % of the rows.
  const std::string find = "h";
  const std::string where = fmt::format("instr(lower(CAST(Filename AS TEXT)), lower('{}')) > 0", find);
  prefs["preservation_order"] = Json::array();
  Command metadata{
      .name = "find_metadata",
      .body = Json{{"find", find}, {"column", "Filename"}, {"caseSensitive", false}, {"pref", prefs}}.dump(),
      .records = count_rows(file, where)};
  if (wanted("metadata")) {
    const Measured found =
        measure(served, metadata, file,
                "SELECT rowid, filepath, duration, description, channels, bitdepth, samplerate, Filename "
                "FROM justinmetadata WHERE " +
                    where + ";",
                kRuns);
    print(fmt::format("find_metadata, one group of {} rows", metadata.records).c_str(),
          "SELECT ... WHERE instr(...)", found);
  }

  double one_thread = 0;
  for (int threads : {1, 2, 4, 8}) {
    if (!wanted("threads")) break;
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(threads));
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) runs.push_back(search.run(served).seconds);
    const double m = median(runs);
    if (threads == 1) one_thread = m;
    std::printf("search, threads %d: median %.3f s (speed-up %.2fx), %s\n", threads, m, one_thread / m,
                load_average().c_str());
  }
  return 0;
}

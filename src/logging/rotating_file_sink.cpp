/*
 * Formats each log message as one line and appends it to the live file through a raw descriptor.
 * sink_it_ drives the work: it compares size_ with limit_, calls rotate when the next line would
 * not fit, then writes. open_live sets fd_ and size_ together, and base_sink holds its mutex
 * around sink_it_, so neither has a lock of its own. While the file is open, its descriptor is
 * also registered through set_crash_log_fd.
 */
#include "logging/rotating_file_sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "logging/crash_report.h"

namespace velmara::logging {
namespace {

std::tm local_time(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

// Levels not listed fall through to ERROR, so spdlog's err and critical share one name.
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    default:
      return "ERROR";
  }
}

// Loops because write may take only part of the bytes: each pass drops what was taken. A signal
// (EINTR) retries the same bytes; another error returns false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::string format_entry(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                         std::string_view target, std::string_view message) {
  std::tm t = local_time(time);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, level_name(level), target, message);
}

RotatingFileSink::RotatingFileSink(std::filesystem::path folder, std::string name, std::uint64_t limit,
                                   Clock clock)
    : folder_(std::move(folder)), name_(std::move(name)), limit_(limit), clock_(std::move(clock)) {
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  open_live();
  if (fd_ >= 0 && size_ >= limit_) rotate();
}

RotatingFileSink::~RotatingFileSink() {
  close_live();
}

void RotatingFileSink::open_live() {
  fd_ = ::open(live_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  struct stat info {};
  // O_APPEND continues an existing file, so its present size has to count towards the limit.
  size_ = (fd_ >= 0 && ::fstat(fd_, &info) == 0) ? static_cast<std::uint64_t>(info.st_size) : 0;
  set_crash_log_fd(fd_);
}

void RotatingFileSink::close_live() {
  // Unregistered before the close, because the system can give a closed descriptor's number to
  // another file.
  set_crash_log_fd(-1);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingFileSink::rotate() {
  close_live();
  const std::string prefix = name_ + "_";
  std::vector<std::string> rotated;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    std::string file = entry.path().filename().string();
    if (file.size() > prefix.size() + 4 && file.starts_with(prefix) && file.ends_with(".log"))
      rotated.push_back(file);
  }
  auto stamp = [&](const std::string& file) {
    return std::string_view(file).substr(prefix.size(), file.size() - prefix.size() - 4);
  };
  std::sort(rotated.begin(), rotated.end(),
            [&](const auto& a, const auto& b) { return stamp(a) < stamp(b); });
  // With six files, i takes 0 and 1 and four stay. Writing i + 4 instead of size() - 4 keeps the
  // unsigned value from wrapping when there are fewer than four.
  for (std::size_t i = 0; i + 4 < rotated.size(); ++i) std::filesystem::remove(folder_ / rotated[i], error);

  std::tm t = local_time(clock_());
  auto target = folder_ / fmt::format("{}{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", prefix, t.tm_year + 1900,
                                      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (std::filesystem::exists(target, error)) {
    std::filesystem::rename(target, target.string() + ".bak", error);
  }
  std::filesystem::rename(live_path(), target, error);
  open_live();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string line =
      format_entry(msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                   std::string_view(msg.payload.data(), msg.payload.size()));
  line.push_back('\n');
  // With the limit at 5,242,880 and size_ at 5,242,800, a line of 80 bytes still fits and one of
  // 81 rotates. An empty file takes a line of whatever length.
  if (fd_ >= 0 && size_ > 0 && size_ + line.size() > limit_) rotate();
  if (fd_ < 0) return;
  if (write_all(fd_, line)) size_ += line.size();
}

}  // namespace velmara::logging

// The guard's logging half and the parallel existence filter.
#include "app/file_job.h"

#include <sys/stat.h>
#include <tbb/parallel_for.h>

#include "logging/log.h"

namespace velmara::app {

Error file_crash_error(std::string_view path, std::string_view crash_text) {
  logging::logger("velmara_lib")
      .error("Crashed on {}: {} (that file failed; the app carried on)", path, crash_text);
  return Error{fmt::format("Velmara hit an internal error on this file: {}", crash_text)};
}

std::vector<std::string> keep_existing_files(const std::vector<std::string>& paths) {
  std::vector<char> exists(paths.size(), 0);
  tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t i) {
    struct stat info {};
    exists[i] = ::stat(paths[i].c_str(), &info) == 0;
  });
  std::vector<std::string> kept;
  auto& log = logging::logger("velmara_lib");
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (exists[i])
      kept.push_back(paths[i]);
    else
      log.warn("File does not exist: {}", paths[i]);
  }
  return kept;
}

}  // namespace velmara::app

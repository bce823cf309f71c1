// Folder search benchmark over a generated tree of 20,000 files (split-mono sets, hidden
// folders, plain files): the folder walk with identities against `find TREE -printf '%s %T@\n'`
// on a warm cache, then a second folder search (walk, saved-detail lookup, records) against the
// same find, counting the files it opens with inotify (it should open none). Prints medians,
// ratios and the load average.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/codecs/decoder_helper.h"
#include "search/folder_search.h"
#include "search/folder_walk.h"
#include "store/store_open.h"
#include "support/folder_walks.h"
#include "support/report.h"

namespace {

using velmara::bench::load_average;
using velmara::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace velmara;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;  // 20,000 in all
constexpr int kRounds = 7;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A 16-bit mono WAV of 10 ms.
std::string tiny_wav() {
  auto le = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  const std::uint32_t data = 480 * 2;
  std::string out = "RIFF";
  le(out, 36 + data, 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);
  le(out, 1, 2);
  le(out, 48000, 4);
  le(out, 96000, 4);
  le(out, 2, 2);
  le(out, 16, 2);
  out += "data";
  le(out, data, 4);
  out.append(data, '\0');
  return out;
}

// 20,000 files: in every folder 20 split sets of two, 10 of three and 30 plain files; every
// tenth folder is hidden (its files are walked past, not listed).
std::vector<fs::path> make_tree(const fs::path& root) {
  const std::string wav = tiny_wav();
  std::vector<fs::path> folders{root};
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = root / fmt::format("bank{:02}", f / 20) /
                            (f % 10 == 9 ? fmt::format(".cache{}", f) : fmt::format("set{}", f));
    fs::create_directories(folder);
    folders.push_back(folder);
    folders.push_back(folder.parent_path());
    int written = 0;
    auto put = [&](const std::string& name) {
      std::ofstream(folder / name, std::ios::binary) << wav;
      ++written;
    };
    for (int s = 0; s < 20; ++s) {
      put(fmt::format("Door{}.L.wav", s));
      put(fmt::format("Door{}.R.wav", s));
    }
    for (int s = 0; s < 10; ++s) {
      put(fmt::format("Amb{}.L.wav", s));
      put(fmt::format("Amb{}.R.wav", s));
      put(fmt::format("Amb{}.C.wav", s));
    }
    while (written < kFilesPerFolder) put(fmt::format("Hit{}.wav", written));
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

double time_find(const fs::path& root) {
  return 1000 * velmara::bench::find_printf_seconds(root);
}

class NullSink : public core::EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  const fs::path work = fs::temp_directory_path() / fmt::format("velmara-bench-folders-{}", ::getpid());
  const fs::path tree = work / "tree";
  const std::vector<fs::path> folders = make_tree(tree);
  auto opened = store::open_pool_and_migrate(work / "velmara.sqlite");
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().message.c_str());
    return 1;
  }
  NullSink sink;
  search::FolderSearchContext context{sink, opened->pool};
  const std::vector<std::string> chosen{tree.string()};

  // Warm the cache and the store: the first search reads every header once.
  time_find(tree);
  {
    sources::Database source;
    const auto start = Clock::now();
    (void)search::scan_folders(source, {}, {}, context, chosen);
    std::printf("first folder search (reads every header): %.1f ms, %zu records\n", ms_since(start),
                source.records.empty() ? 0 : source.records.front().size());
  }

  std::vector<double> find_ms, walk_ms, search_ms;
  std::size_t found = 0;
  std::size_t opens = 0;
  std::size_t records = 0;
  for (int round = 0; round < kRounds; ++round) {
    find_ms.push_back(time_find(tree));
    auto start = Clock::now();
    found = search::collect_folder_files(chosen, {}).size();
    walk_ms.push_back(ms_since(start));

    velmara::bench::FileOpenCounter counter(folders);
    sources::Database source;
    start = Clock::now();
    (void)search::scan_folders(source, {}, {}, context, chosen);
    search_ms.push_back(ms_since(start));
    opens += counter.drain();
    records = source.records.empty() ? 0 : source.records.front().size();
  }
  const double find = median(find_ms);
  std::printf("tree: %d files in %zu folders; %zu found after hidden folders and split sets\n",
              kFolders * kFilesPerFolder, folders.size(), found);
  std::printf("find -printf '%%s %%T@\\n':   median %7.1f ms\n", find);
  std::printf("folder walk + identities:  median %7.1f ms, ratio %.2f (aim <= 1.5), %s\n", median(walk_ms),
              median(walk_ms) / find, load_average().c_str());
  std::printf(
      "second folder search:      median %7.1f ms, ratio %.2f (aim <= 3), %zu records, %zu files opened "
      "in %d rounds (aim 0), %s\n",
      median(search_ms), median(search_ms) / find, records, opens, kRounds, load_average().c_str());
  store::close_and_wait(opened->pool);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}

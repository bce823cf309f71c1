// Workers take the jobs in list order from one shared position, so the files that wait longest
// for their turn are the ones a cancel leaves unstarted. A worker asked to encode blobs does so
// right after the file's analysis, so the encoding runs beside the other files' reading.
#include "audio/content/fingerprint_jobs.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>

#include "fingerprint/fingerprint_blob.h"

namespace velmara::content {

void run_fingerprint_jobs(std::vector<std::filesystem::path> paths,
                          std::shared_ptr<const std::atomic<bool>> cancel,
                          std::shared_ptr<FingerprintQueue> queue, BlobEncoding blobs) {
  // The queue closes however the walk ends, so the caller's wait always ends.
  struct CloseWhenDone {
    FingerprintQueue& queue;
    ~CloseWhenDone() { queue.close(); }
  } close_when_done{*queue};
  const fingerprint::FingerprintParams params;
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t at = next.fetch_add(1); at < paths.size(); at = next.fetch_add(1)) {
      FingerprintOutcome outcome{at, NotRun{}};
      if (!cancel->load()) {
        auto analysed = fingerprint_file(*cancel, paths[at], params);
        if (analysed) {
          if (blobs == BlobEncoding::in_workers && analysed->fingerprint.view().usable())
            outcome.fingerprint_blob = fingerprint::encode_fingerprint(analysed->fingerprint);
          outcome.result = std::move(*analysed);
        } else {
          outcome.result = std::move(analysed.error());
        }
      }
      queue->send(std::move(outcome));
    }
  };
  const int workers =
      std::max(1, std::min<int>(tbb::this_task_arena::max_concurrency(),
                                static_cast<int>(std::min<std::size_t>(paths.size(), 1 << 16))));
  tbb::parallel_for(
      0, workers, [&](int) { work(); }, tbb::simple_partitioner());
}

}  // namespace velmara::content

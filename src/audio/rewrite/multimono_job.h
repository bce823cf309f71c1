// The per-file job that converts a dual-mono file to mono for the processing run: it measures the
// file again, writes the one-channel version to a staged sibling and hands the staged path back;
// a split-mono set is reduced by moving its partner files away as the run's FileAction says.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/event_sink.h"
#include "core/result.h"
#include "platform/file_writer.h"

namespace velmara::rewrite {

// What happens to a replaced or removed file.
struct KeepFile {};
struct TrashFile {};
struct DeleteFile {};
struct ArchiveFile {
  std::filesystem::path folder;
};
using FileAction = std::variant<KeepFile, TrashFile, DeleteFile, ArchiveFile>;

struct DualMono {
  uint64_t id = 0;
  std::string path;
};

struct StagedFile {
  std::string path;              // the file to replace
  std::filesystem::path staged;  // its staged new version
  bool operator==(const StagedFile&) const = default;
};

struct RewriteOutcome {
  uint64_t id = 0;
  std::vector<StagedFile> staged;
};

struct MultimonoContext {
  core::EventSink& sink;
  uint64_t total = 0;
  FileAction action = KeepFile{};
  std::atomic<uint64_t> started{0};
  // Split sets already reduced in this run, by their first member.
  std::mutex sets_lock{};
  std::set<std::string> sets_done{};
};

// Every error text begins with the record's path and ": ".
Result<RewriteOutcome> strip_multimono_job(MultimonoContext& context, const DualMono& record);

// Creates the target's parent folders and moves the source there with the platform's file writer
// (synced; across file systems a staged copy, then the source is deleted, and the copy removed
// again when that delete fails).
Result<void> move_file_into(const std::filesystem::path& source, const std::filesystem::path& target,
                            platform::FaultPlan* faults = nullptr);

}  // namespace velmara::rewrite

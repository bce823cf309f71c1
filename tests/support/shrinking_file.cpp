// The plan is one slot behind a mutex; a read checks a flag first, so reads of other files pay
// one atomic load. The library's pread is found with dlsym(RTLD_NEXT), which under the
// sanitizers is their interceptor, so reads stay checked.
#include "support/shrinking_file.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

namespace velmara::test_support {
namespace {

struct Plan {
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
  std::uint64_t from_offset = 0;
  std::uint64_t to_size = 0;
  bool happened = false;
};

std::atomic<bool> armed{false};
std::mutex plan_lock;
Plan plan;

// Cuts the file when this read is the one the plan waits for.
void before_read(int fd, std::uint64_t offset) {
  if (!armed.load()) return;
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) return;
  std::lock_guard lock(plan_lock);
  if (plan.happened || facts.st_dev != plan.device || facts.st_ino != plan.inode || offset < plan.from_offset)
    return;
  if (::truncate(plan.path.c_str(), static_cast<off_t>(plan.to_size)) != 0) std::abort();
  plan.happened = true;
  armed.store(false);
}

void arm(const std::filesystem::path& path, std::uint64_t from_offset, std::uint64_t to_size) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) throw std::runtime_error("no file to shrink: " + path.string());
  std::lock_guard lock(plan_lock);
  if (armed.load()) throw std::logic_error("one shrinking file at a time");
  plan = Plan{facts.st_dev, facts.st_ino, path.string(), from_offset, to_size, false};
  armed.store(true);
}

template <class Function>
Function* next_symbol(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<Function*>(found);
}

}  // namespace

ShrinkWhileRead::ShrinkWhileRead(const std::filesystem::path& path, std::uint64_t from_offset,
                                 std::uint64_t to_size) {
  arm(path, from_offset, to_size);
}

ShrinkWhileRead::ShrinkWhileRead(const std::filesystem::path& path, Cut cut) {
  if (cut == Cut::midway) {
    const std::uint64_t size = std::filesystem::file_size(path);
    arm(path, size / 2, size / 4);
  } else {
    arm(path, 0, cut == Cut::to_nothing ? 0 : 30);
  }
}

ShrinkWhileRead::~ShrinkWhileRead() {
  std::lock_guard lock(plan_lock);
  armed.store(false);
  plan = {};
}

bool ShrinkWhileRead::happened() const {
  std::lock_guard lock(plan_lock);
  return plan.happened;
}

}  // namespace velmara::test_support

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static auto* const real = velmara::test_support::next_symbol<ssize_t(int, void*, size_t, off_t)>("pread");
  velmara::test_support::before_read(fd, static_cast<std::uint64_t>(offset));
  return real(fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  static auto* const real =
      velmara::test_support::next_symbol<ssize_t(int, void*, size_t, off64_t)>("pread64");
  velmara::test_support::before_read(fd, static_cast<std::uint64_t>(offset));
  return real(fd, buffer, count, offset);
}

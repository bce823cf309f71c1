// The plan is one slot in a shared-memory object ("/velmara-shrink-<pid>", made at the first plan
// and removed at exit) that the test process and its decoder helpers (which look for their
// parent's) map; a read checks a flag first, so reads of other files pay one atomic load. Which
// read cuts the file is settled by one compare-and-swap, whichever process makes it. The
// library's pread is found with dlsym(RTLD_NEXT), which under the sanitizers is their
// interceptor, so reads stay checked.
#include "support/shrinking_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace velmara::test_support {
namespace {

struct Plan {
  std::atomic<uint32_t> armed;
  std::atomic<uint32_t> happened;
  dev_t device;
  ino_t inode;
  std::uint64_t from_offset;
  std::uint64_t to_size;
  char path[4096];
};

std::string shared_name(pid_t pid) {
  return "/velmara-shrink-" + std::to_string(pid);
}

Plan* map_plan(int fd) {
  void* mapped = ::mmap(nullptr, sizeof(Plan), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return mapped == MAP_FAILED ? nullptr : static_cast<Plan*>(mapped);
}

std::mutex plan_lock;
Plan* own_plan = nullptr;                 // made by this process's first plan
std::atomic<Plan*> parent_plan{nullptr};  // a decoder helper's view of its test's plan

Plan* make_own_plan() {
  if (own_plan != nullptr) return own_plan;
  const std::string name = shared_name(::getpid());
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, sizeof(Plan)) != 0) throw std::runtime_error("no shared plan");
  own_plan = map_plan(fd);
  if (own_plan == nullptr) throw std::runtime_error("no shared plan");
  std::atexit([] { ::shm_unlink(shared_name(::getpid()).c_str()); });
  return own_plan;
}

// The plan of the process that started this one, once it has made one.
Plan* find_parent_plan() {
  if (Plan* found = parent_plan.load()) return found;
  const int fd = ::shm_open(shared_name(::getppid()).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  Plan* found = map_plan(fd);
  parent_plan.store(found);
  return found;
}

// Cuts the file when this read is the one `plan` waits for.
void check(Plan* plan, int fd, std::uint64_t offset) {
  if (plan == nullptr || plan->armed.load() == 0) return;
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) return;
  if (facts.st_dev != plan->device || facts.st_ino != plan->inode || offset < plan->from_offset) return;
  uint32_t expected = 0;
  if (!plan->happened.compare_exchange_strong(expected, 1)) return;
  if (::truncate(plan->path, static_cast<off_t>(plan->to_size)) != 0) std::abort();
  plan->armed.store(0);
}

void before_read(int fd, std::uint64_t offset) {
  check(own_plan, fd, offset);
  check(find_parent_plan(), fd, offset);
}

void arm(const std::filesystem::path& path, std::uint64_t from_offset, std::uint64_t to_size) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) throw std::runtime_error("no file to shrink: " + path.string());
  if (path.native().size() >= sizeof(Plan::path)) throw std::runtime_error("path too long: " + path.string());
  std::lock_guard lock(plan_lock);
  Plan* plan = make_own_plan();
  if (plan->armed.load() != 0) throw std::logic_error("one shrinking file at a time");
  plan->device = facts.st_dev;
  plan->inode = facts.st_ino;
  plan->from_offset = from_offset;
  plan->to_size = to_size;
  std::strcpy(plan->path, path.c_str());
  plan->happened.store(0);
  plan->armed.store(1);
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
  own_plan->armed.store(0);
}

bool ShrinkWhileRead::happened() const {
  std::lock_guard lock(plan_lock);
  return own_plan->happened.load() != 0;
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

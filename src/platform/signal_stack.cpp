// Each stack is an anonymous mapping owned by a thread_local, which switches the stack off before
// it unmaps it at the thread's end.
#include "platform/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>

namespace velmara::platform {
namespace {

constexpr std::size_t kStackSize = 64 * 1024;

struct OwnSignalStack {
  void* memory = nullptr;
  ~OwnSignalStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kStackSize);
  }
};

thread_local OwnSignalStack own_stack;

}  // namespace

void give_thread_signal_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory =
      mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;  // the thread runs without one: only its overflow goes unreported
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kStackSize);
    return;
  }
  own_stack.memory = memory;
}

std::thread start_thread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    give_thread_signal_stack();
    body();
  });
}

}  // namespace velmara::platform

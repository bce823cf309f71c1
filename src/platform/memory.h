// The process's one allocator policy: glibc's malloc, with freed memory handed back after large
// work. glibc keeps what a thread freed in that thread's arena, so repeated searches on the pool
// threads would each strand a search's worth; trimming after a search or a large reply returns
// those pages (in every arena) to the system. Large tables written once and read by many
// threads take huge pages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmara::platform {

// Returns the free pages of every allocator arena to the system. Takes up to seconds after
// gigabytes of small blocks were freed: call it on a blocking thread, after large work has
// dropped its memory and its reply is on its way.
void return_freed_memory();

// Room for a table of `bytes` that is filled right after: from 2 MiB on it is aligned to and
// advised for transparent huge pages, so its first touch takes one page fault per 2 MiB instead
// of one per 4 KiB (without that advice, Linux gives small pages). Null when there is no room.
// Freed with free_table_memory.
void* allocate_table_memory(std::size_t bytes) noexcept;
void free_table_memory(void* memory) noexcept;

// The machine's physical memory in bytes (0 when the system does not say).
std::uint64_t physical_memory_bytes() noexcept;

}  // namespace velmara::platform

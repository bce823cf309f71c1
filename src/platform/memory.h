// The process's one allocator policy: glibc's malloc, with freed memory handed back after large
// work. glibc keeps what a thread freed in that thread's arena, so repeated searches on the pool
// threads would each strand a search's worth; trimming after a search or a large reply returns
// those pages (in every arena) to the system.
#pragma once

namespace velmara::platform {

// Returns the free pages of every allocator arena to the system. Takes up to seconds after
// gigabytes of small blocks were freed: call it on a blocking thread, after large work has
// dropped its memory and its reply is on its way.
void return_freed_memory();

}  // namespace velmara::platform

// Trimming glibc's arenas.
#include "platform/memory.h"

#include <malloc.h>

namespace velmara::platform {

void return_freed_memory() {
  malloc_trim(0);
}

}  // namespace velmara::platform

#include "platform/memory.hpp"

#include <malloc.h>

#include <mutex>

namespace quorvane::platform {

void limit_heap_retention() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Blocks from 4 MiB on are mapped for themselves and unmapped when freed; the arenas keep
    // at most 512 KiB free at their top. Strips, rows and layouts stay well below either.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 512 << 10);
  });
}

void return_free_memory() { ::malloc_trim(0); }

}  // namespace quorvane::platform

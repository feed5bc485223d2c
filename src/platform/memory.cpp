#include "platform/memory.hpp"

#include <malloc.h>

#include <mutex>

namespace quorvane::platform {

namespace {

// Blocks from 4 MiB on are mapped for themselves and unmapped when freed; the arenas keep at
// most 512 KiB free at their top. Strips, rows and layouts stay well below either.
constexpr int kMmapThreshold = 4 << 20;
constexpr int kTrimThreshold = 512 << 10;
// The largest threshold the allocator takes.
constexpr int kReuseMmapThreshold = 32 << 20;
constexpr int kReuseTrimThreshold = 1 << 30;

std::mutex reuse_mutex;
int reusers = 0;

void set_thresholds(int mmap_threshold, int trim_threshold) {
  ::mallopt(M_MMAP_THRESHOLD, mmap_threshold);
  ::mallopt(M_TRIM_THRESHOLD, trim_threshold);
}

}  // namespace

void limit_heap_retention() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::lock_guard lock(reuse_mutex);
    if (reusers > 0) return;
    set_thresholds(kMmapThreshold, kTrimThreshold);
  });
}

void return_free_memory() { ::malloc_trim(0); }

PageImageReuse::PageImageReuse() {
  const std::lock_guard lock(reuse_mutex);
  if (reusers++ > 0) return;
  set_thresholds(kReuseMmapThreshold, kReuseTrimThreshold);
}

PageImageReuse::~PageImageReuse() {
  const std::lock_guard lock(reuse_mutex);
  if (--reusers > 0) return;
  set_thresholds(kMmapThreshold, kTrimThreshold);
  ::malloc_trim(0);
}

}  // namespace quorvane::platform

#pragma once
// The process's heap as the system sees it.

namespace quorvane::platform {

// Makes the heap hand large blocks straight back when they are freed, once for the process.
// The allocator otherwise learns from every large block freed to keep blocks of that size in
// its arenas, and a job's multi-megabyte documents and page images then stay resident after
// it. Thread-safe; later calls do nothing.
void limit_heap_retention();

// Hands the memory that the heap holds free back to the system. A large job leaves freed pages
// in the allocator's arenas; without this the resident size stays at the job's peak.
void return_free_memory();

// While one lives, blocks up to the allocator's limit (32 MiB) stay in the arenas when freed:
// the page-sized images that the renderer allocates for every page of a job then reuse the
// memory of the page before, instead of each being mapped afresh and faulted in page by page,
// which costs more than drawing them. The last one to go restores the limits of
// limit_heap_retention and hands the free memory back. Thread-safe.
class PageImageReuse {
 public:
  PageImageReuse();
  ~PageImageReuse();
  PageImageReuse(const PageImageReuse&) = delete;
  PageImageReuse& operator=(const PageImageReuse&) = delete;
};

}  // namespace quorvane::platform

#pragma once
// The process's heap as the system sees it.

namespace quorvane::platform {

// Hands the memory that the heap holds free back to the system. A large job leaves freed pages
// in the allocator's arenas; without this the resident size stays at the job's peak.
void return_free_memory();

}  // namespace quorvane::platform

#include "platform/memory.hpp"

#include <malloc.h>

namespace quorvane::platform {

void return_free_memory() { ::malloc_trim(0); }

}  // namespace quorvane::platform

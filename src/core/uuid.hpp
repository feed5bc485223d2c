#pragma once

#include <string>

namespace quorvane::core {

// A random UUID, version 4, as 36 lower-case hexadecimal characters with hyphens.
std::string new_uuid_v4();

}  // namespace quorvane::core

/*
 * Wraps gethostname and reports a failure or an empty name as nullopt.
 */
#include "core/host_name.hpp"

#include <limits.h>
#include <unistd.h>

namespace quorvane::core {

std::optional<std::string> dns_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is kept back and stays zero, so even a truncated name ends in a terminator.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace quorvane::core

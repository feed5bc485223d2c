#pragma once
// The machine's host name as the registration and the secret store's key name use it.

#include <optional>
#include <string>

namespace quorvane::core {

// gethostname, or nullopt when the system does not give one.
std::optional<std::string> dns_host_name();

}  // namespace quorvane::core

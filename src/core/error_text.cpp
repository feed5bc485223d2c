#include "core/error_text.hpp"

#include <fmt/format.h>

#include <cstring>

namespace quorvane::core {

std::string strerror_text(int err) {
  char buffer[256];
  // GNU strerror_r: returns a pointer that may or may not point into buffer.
  return strerror_r(err, buffer, sizeof buffer);
}

std::string io_error_text(int err) {
  return fmt::format("{} (os error {})", strerror_text(err), err);
}

}  // namespace quorvane::core

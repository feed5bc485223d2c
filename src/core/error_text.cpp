#include "core/error_text.hpp"

#include <fmt/format.h>

#include <cstring>

namespace quorvane::core {

std::string io_error_text(int err) {
  char buffer[256];
  // GNU strerror_r: returns a pointer that may or may not point into buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace quorvane::core

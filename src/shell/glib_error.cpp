/*
 * Formats a GError as its message followed by its code in eight upper-case hex digits.
 */
#include "shell/glib_error.hpp"

#include <fmt/format.h>

namespace quorvane::shell {

std::string glib_error_text(const GError* error) {
  // Code 42 gives "(0x0000002A)"; the unsigned cast shows -1 as FFFFFFFF.
  return fmt::format("{} (0x{:08X})", error->message, static_cast<unsigned>(error->code));
}

}  // namespace quorvane::shell

#pragma once
// GLib's errors as our text.

#include <glib.h>

#include <string>

namespace quorvane::shell {

// "message (0xCODE)", the code as eight upper-case hex digits.
std::string glib_error_text(const GError* error);

}  // namespace quorvane::shell

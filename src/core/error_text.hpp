#pragma once
// The text of a failed file or system call as it reaches logs and the UI.

#include <string>

namespace quorvane::core {

// strerror(err) alone, e.g. "Permission denied"; safe on any thread.
std::string strerror_text(int err);

// strerror(err) followed by " (os error N)", e.g. "Permission denied (os error 13)".
std::string io_error_text(int err);

}  // namespace quorvane::core

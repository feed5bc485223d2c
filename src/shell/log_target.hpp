#pragma once

#include <string_view>

namespace quorvane::shell {

// The log target of the desktop shell's own lines.
inline constexpr std::string_view kShellTarget = "quorvane_lib::shell";

}  // namespace quorvane::shell

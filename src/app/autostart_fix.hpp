#pragma once
// Rewrites the autostart entry so that the program path stands in double quotes followed by
// " --autostart"; the facility itself writes the path unquoted. Every outcome is logged.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/autostart.hpp"

namespace quorvane::app {

// The Exec value for a program path: quoted, with the characters that the desktop-entry format
// reserves inside quotes escaped, then " --autostart".
std::string autostart_exec_value(const std::filesystem::path& program);

void fix_autostart_registry(platform::Autostart& autostart,
                            const std::expected<std::filesystem::path, std::string>& program);

// enable and then fix_autostart_registry in one write of the entry, with the repair's log lines;
// without a program path the facility's own entry stays. The error is the facility's, and then
// nothing is logged.
std::expected<void, std::string> enable_repaired_autostart(
    platform::Autostart& autostart,
    const std::expected<std::filesystem::path, std::string>& program);

}  // namespace quorvane::app

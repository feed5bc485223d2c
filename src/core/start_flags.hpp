#pragma once
// The three flags that start-up hands to the setup step, fixed for the life of the process.

#include <span>
#include <string_view>

#include "core/config.hpp"

namespace quorvane::core {

inline constexpr std::string_view kAutostartArg = "--autostart";

struct StartFlags {
  bool auto_start = false;
  bool started_by_autostart = false;
  bool has_enabled_token = false;
  // auto_start came from config.json. Otherwise (no file yet, or one that cannot be read) the
  // start leaves the login entry as it is: only a saved setting writes or removes it.
  bool config_read = true;
};

// True when one argument (the program path included) is exactly "--autostart".
bool started_by_autostart(std::span<const char* const> args);

StartFlags start_flags(const AppConfig& config, std::span<const char* const> args);

}  // namespace quorvane::core

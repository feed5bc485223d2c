/*
 * Builds StartFlags from the saved configuration and the command line; config_read keeps its
 * default of true here.
 */
#include "core/start_flags.hpp"

#include <algorithm>

namespace quorvane::core {

bool started_by_autostart(std::span<const char* const> args) {
  return std::any_of(args.begin(), args.end(), [](const char* arg) {
    // Null entries are skipped rather than read.
    return arg != nullptr && std::string_view(arg) == kAutostartArg;
  });
}

StartFlags start_flags(const AppConfig& config, std::span<const char* const> args) {
  StartFlags flags;
  flags.auto_start = config.auto_start;
  flags.started_by_autostart = started_by_autostart(args);
  flags.has_enabled_token = std::any_of(config.tokens.begin(), config.tokens.end(),
                                        [](const TokenEntry& t) { return t.enabled; });
  return flags;
}

}  // namespace quorvane::core

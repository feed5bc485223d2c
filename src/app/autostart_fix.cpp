/*
 * Builds a quoted Exec value for the program path and writes it through the autostart facility. A
 * missing path, a failed open or a failed write each ends with a warning and no further step. Only
 * a completed write logs the new value.
 */
#include "app/autostart_fix.hpp"

#include "core/log.hpp"

namespace quorvane::app {

std::string autostart_exec_value(const std::filesystem::path& program) {
  std::string value = "\"";
  for (const char c : program.string()) {
    // Inside a quoted Exec argument these must be escaped, and "%" starts a field code.
    if (c == '"' || c == '`' || c == '$' || c == '\\') value += '\\';
    // A literal percent is doubled, so /opt/a%b comes out as "/opt/a%%b" --autostart.
    if (c == '%') value += '%';
    value += c;
  }
  value += "\" --autostart";
  return value;
}

void fix_autostart_registry(platform::Autostart& autostart,
                            const std::expected<std::filesystem::path, std::string>& program) {
  if (!program) {
    core::log::warn(core::log::target::kLib, "Autostart-Fix: current_exe() fehlgeschlagen: {}",
                    program.error());
    return;
  }
  const std::string value = autostart_exec_value(*program);
  // The entry is opened before the write, and a failed open skips write_exec.
  if (auto opened = autostart.open_for_writing(); !opened) {
    core::log::warn(core::log::target::kLib, "Autostart-Fix: Run-Key öffnen fehlgeschlagen: {}",
                    opened.error());
    return;
  }
  if (auto written = autostart.write_exec(value); !written) {
    core::log::warn(core::log::target::kLib, "Autostart-Fix: set_value fehlgeschlagen: {}",
                    written.error());
    return;
  }
  core::log::info(core::log::target::kLib, "Autostart-Fix: Registry-Pfad gequotet → {}", value);
}

}  // namespace quorvane::app

#pragma once
// The two trays behind create_tray_icon(). Both take options that are already checked.

#include <expected>
#include <memory>
#include <string>

#include "shell/tray.hpp"

namespace quorvane::shell::detail {

// A session bus can be reached and a StatusNotifierWatcher owns its name on it.
bool status_notifier_watcher_running();

// A StatusNotifierItem on the session bus, registered with the watcher.
std::expected<std::unique_ptr<TrayIcon>, std::string> create_status_notifier_item(
    TrayIconOptions options);

// A GtkStatusIcon (XEmbed system tray).
std::expected<std::unique_ptr<TrayIcon>, std::string> create_status_icon(TrayIconOptions options);

// The desktop's double-click time in milliseconds (GtkSettings), 400 without a display.
int double_click_time_ms();

}  // namespace quorvane::shell::detail

#include "shell/tray.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include <set>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "shell/tray_backends.hpp"

namespace quorvane::shell {

std::expected<MenuItem, std::string> make_menu_item(std::string id, std::string text, bool enabled) {
  if (id.empty()) return std::unexpected(std::string("menu item id is empty"));
  if (!core::is_valid_utf8(id)) return std::unexpected(std::string("menu item id is not valid UTF-8"));
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(fmt::format("menu item {}: text is not valid UTF-8", id));
  }
  return MenuItem{std::move(id), std::move(text), enabled};
}

std::expected<Menu, std::string> make_menu(std::vector<MenuItem> items) {
  std::set<std::string_view> ids;
  for (const MenuItem& item : items) {
    if (!ids.insert(item.id).second) {
      return std::unexpected(fmt::format("menu item id {} is used twice", item.id));
    }
  }
  return Menu{std::move(items)};
}

std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(TrayIconOptions options) {
  const RgbaImage& icon = options.icon;
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return std::unexpected(fmt::format("tray picture of {}x{} pixels holds {} bytes", icon.width,
                                       icon.height, icon.rgba.size()));
  }
  if (detail::status_notifier_watcher_running()) {
    log::debug(detail::kLogTarget, "Tray: StatusNotifierItem");
    return detail::create_status_notifier_item(std::move(options));
  }
  log::debug(detail::kLogTarget, "Tray: no StatusNotifierWatcher on the session bus, GtkStatusIcon");
  return detail::create_status_icon(std::move(options));
}

namespace detail {

int double_click_time_ms() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return 400;
  gint ms = 400;
  g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
  return ms;
}

}  // namespace detail
}  // namespace quorvane::shell

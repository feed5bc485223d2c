/*
 * Checks everything a tray icon is built from before either backend sees it, then picks the
 * backend: a StatusNotifierItem when a watcher runs on the session bus, a GtkStatusIcon otherwise.
 * make_menu_item and make_menu run the same item and menu checks, and create_tray_icon checks the
 * menu again because a Menu can be built without them. double_click_time_ms reads the desktop's
 * setting, 400 ms when there are no settings.
 */
#include "shell/tray.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <set>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "shell/tray_backends.hpp"

namespace quorvane::shell {

namespace {

// D-Bus strings must be UTF-8 (GVariant aborts on anything else), and a menu event names its
// item by id alone.
std::expected<void, std::string> check_item(const MenuItem& item) {
  // Checks run in order and the first failure is returned: empty id, then id not UTF-8, then text
  // not UTF-8.
  if (item.id.empty()) return std::unexpected(std::string("menu item id is empty"));
  if (!core::is_valid_utf8(item.id))
    return std::unexpected(std::string("menu item id is not valid UTF-8"));
  if (!core::is_valid_utf8(item.text)) {
    return std::unexpected(fmt::format("menu item {}: text is not valid UTF-8", item.id));
  }
  return {};
}

std::expected<void, std::string> check_menu(const Menu& menu) {
  // The views point into menu.items, which outlives this set.
  std::set<std::string_view> ids;
  for (const MenuItem& item : menu.items) {
    if (auto checked = check_item(item); !checked) return checked;
    // insert reports false for an id already seen, so the second of two items with id "quit" is
    // refused.
    if (!ids.insert(item.id).second) {
      return std::unexpected(fmt::format("menu item id {} is used twice", item.id));
    }
  }
  return {};
}

}  // namespace

std::expected<MenuItem, std::string> make_menu_item(std::string id, std::string text,
                                                    bool enabled) {
  MenuItem item{std::move(id), std::move(text), enabled};
  if (auto checked = check_item(item); !checked) return std::unexpected(checked.error());
  return item;
}

std::expected<Menu, std::string> make_menu(std::vector<MenuItem> items) {
  Menu menu{std::move(items)};
  if (auto checked = check_menu(menu); !checked) return std::unexpected(checked.error());
  return menu;
}

std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(TrayIconOptions options) {
  const RgbaImage& icon = options.icon;
  // The pixel bytes must match the size exactly: 16x16 needs 16*16*4 = 1024 bytes. The product is
  // taken in size_t so large sizes do not overflow int.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() !=
          static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return std::unexpected(fmt::format("tray picture of {}x{} pixels holds {} bytes", icon.width,
                                       icon.height, icon.rgba.size()));
  }
  if (!core::is_valid_utf8(options.id) || !core::is_valid_utf8(options.tooltip)) {
    return std::unexpected(std::string("tray id or tooltip is not valid UTF-8"));
  }
  // The menu may have been put together without make_menu().
  if (auto checked = check_menu(options.menu); !checked) return std::unexpected(checked.error());
  // The watcher is asked once, here; the icon that comes back stays on the backend chosen now.
  if (detail::status_notifier_watcher_running()) {
    core::log::debug(core::log::target::kTray, "Tray: StatusNotifierItem");
    return detail::create_status_notifier_item(std::move(options));
  }
  core::log::debug(core::log::target::kTray,
                   "Tray: no StatusNotifierWatcher on the session bus, GtkStatusIcon");
  return detail::create_status_icon(std::move(options));
}

namespace detail {

int double_click_time_ms() {
  GtkSettings* settings = gtk_settings_get_default();
  // No default GtkSettings means no display, and 400 ms is used then.
  if (!settings) return 400;
  gint ms = 400;
  g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
  return ms;
}

}  // namespace detail
}  // namespace quorvane::shell

#pragma once
// The tray icon with its menu. GTK, GDBus and libdbusmenu stay inside the .cpp files.
//
// Thread: create_tray_icon, the TrayIcon's destructor and both handlers run on the main thread
// (the GTK main loop). The handlers may destroy the TrayIcon.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/png.hpp"

namespace quorvane::shell {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

// Error when id is empty or id or text is not valid UTF-8.
[[nodiscard]] std::expected<MenuItem, std::string> make_menu_item(std::string id, std::string text,
                                                                  bool enabled);

struct Menu {
  std::vector<MenuItem> items;  // shown in this order, no separators
};

// Error when an item would not pass make_menu_item or two items share an id (a menu event
// names its item by id alone).
[[nodiscard]] std::expected<Menu, std::string> make_menu(std::vector<MenuItem> items);

struct TrayIconEvent {
  // Every press is a Click; the second press of the same button within the desktop's
  // double-click time is followed by a DoubleClick, and the press after it starts a new pair.
  // Enter, Move and Leave are never reported: neither tray below tells the program about them.
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind;
  int button;  // 1 primary, 2 middle (the item's secondary activation), 3 secondary
};

struct TrayIconOptions {
  std::string id;  // the item's id towards the tray host (not shown)
  RgbaImage icon;
  std::string tooltip;  // also the item's title
  Menu menu;
  std::function<void(const TrayIconEvent&)> on_icon_event;      // main thread
  std::function<void(std::string_view item_id)> on_menu_event;  // main thread; enabled items only
};

// The icon stays in the tray until the TrayIcon is destroyed.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  // Whether a tray shows the icon now: a StatusNotifierItem registered with the watcher while a
  // tray host is registered with the watcher, or a GtkStatusIcon embedded in a system tray.
  // answer runs on the main thread, at once or when the watcher has answered; a watcher that
  // does not answer within three seconds is taken at its last answer, and as no tray when it
  // never gave one. Never blocks.
  virtual void ask_shown(std::function<void(bool shown)> answer) = 0;
};

// Main thread, after gtk_init (gtk_init_check). When a StatusNotifierWatcher owns its name on the
// session bus: a StatusNotifierItem with its menu over D-Bus, registered with the watcher and
// registered again whenever a watcher (re)appears; a host's primary or secondary activation is a
// press of button 1 or 2. Otherwise a GtkStatusIcon with a popup menu on the secondary button.
// A watcher that is not ready to take the item is asked again; that is not an error here.
// Errors: a picture whose size does not match its pixels, an id or tooltip that is not UTF-8, a
// menu that make_menu would refuse, an item that cannot be exported on the bus (one per process
// at a time), no display for the GtkStatusIcon.
[[nodiscard]] std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(
    TrayIconOptions options);

}  // namespace quorvane::shell

// The tray as a StatusNotifierItem: the item object on the session bus (GDBus) under a bus name
// of its own, its menu exported by libdbusmenu-glib, registered with the StatusNotifierWatcher.
// Owning a name per item (rather than registering the connection's unique name) lets the
// watcher drop the item as soon as it is destroyed, while the process lives on.

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <optional>

#include "core/log.hpp"
#include "shell/glib_error.hpp"
#include "shell/main_thread.hpp"
#include "shell/tray_backends.hpp"
#include "shell/tray_click.hpp"

namespace quorvane::shell::detail {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// Hosts pick the pixmap nearest to their icon size and scale it themselves, often crudely;
// smaller copies spare them scaling the full picture down to a panel's 16 to 64 pixels.
constexpr std::array kExtraIconSizes{16, 22, 24, 32, 48, 64};

GVariant* argb_pixmap(int width, int height, const guint8* rgba, int stride) {
  std::vector<guint8> argb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  guint8* out = argb.data();
  for (int y = 0; y < height; ++y) {
    const guint8* in = rgba + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x, in += 4) {
      // ARGB32 in network byte order: A R G B.
      *out++ = in[3];
      *out++ = in[0];
      *out++ = in[1];
      *out++ = in[2];
    }
  }
  return g_variant_new("(ii@ay)", width, height,
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
}

GVariant* icon_pixmaps(const RgbaImage& icon) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add_value(
      &builder, argb_pixmap(icon.width, icon.height, icon.rgba.data(), icon.width * 4));
  GdkPixbuf* full =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                               icon.height, icon.width * 4, nullptr, nullptr);
  const int longest = std::max(icon.width, icon.height);
  for (int size : kExtraIconSizes) {
    if (size >= longest) break;
    const int width = std::max(1, icon.width * size / longest);
    const int height = std::max(1, icon.height * size / longest);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(full, width, height, GDK_INTERP_HYPER);
    if (!small) continue;
    g_variant_builder_add_value(&builder, argb_pixmap(width, height, gdk_pixbuf_read_pixels(small),
                                                      gdk_pixbuf_get_rowstride(small)));
    g_object_unref(small);
  }
  g_object_unref(full);
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// dbusmenu labels mark the access key with '_'; a literal one is written twice.
std::string dbusmenu_label(std::string_view text) {
  std::string label;
  for (char c : text) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

GDBusNodeInfo* item_node_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return info;
}

class StatusNotifierItem;

// One registration call in flight: the watcher it went to.
struct Registration {
  StatusNotifierItem* item;
  std::string watcher;
};

// One question to the watcher whether a host is registered; a refresh has no answer to give.
struct HostQuery {
  StatusNotifierItem* item;
  std::string watcher;
  std::function<void(bool)> answer;
};

struct MenuEntry {
  StatusNotifierItem* owner;
  std::size_t index;
  DbusmenuMenuitem* item;
};

class StatusNotifierItem final : public TrayIcon {
 public:
  explicit StatusNotifierItem(TrayIconOptions options) : options_(std::move(options)) {}
  ~StatusNotifierItem() override;

  std::expected<void, std::string> start();
  void ask_shown(std::function<void(bool)> answer) override;

 private:
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar* path,
                             const gchar* interface, const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar* sender, const gchar* path,
                                   const gchar* interface, const gchar* property, GError** error,
                                   gpointer self);
  static void on_name_acquired(GDBusConnection*, const gchar* name, gpointer self);
  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar* name, const gchar* owner,
                                  gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar* name, gpointer self);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer registration);
  static gboolean on_retry(gpointer self);
  static void on_item_activated(DbusmenuMenuitem*, guint timestamp, gpointer entry);
  static void on_host_answer(GObject* source, GAsyncResult* result, gpointer query);
  static void on_host_registered(GDBusConnection*, const gchar* sender, const gchar* path,
                                 const gchar* interface, const gchar* signal, GVariant*,
                                 gpointer self);

  GVariant* property(std::string_view name) const;
  void press(int button);
  void register_if_ready();
  void stop_retrying();
  void ask_host(std::function<void(bool)> answer, int timeout_ms);
  void follow_hosts_of(const std::string& watcher);
  void learn_host(bool registered);

  TrayIconOptions options_;
  std::string bus_name_;
  GDBusConnection* connection_ = nullptr;
  guint object_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  GCancellable* cancellable_ = nullptr;
  GVariant* icon_pixmaps_ = nullptr;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  std::vector<std::unique_ptr<MenuEntry>> entries_;
  DoubleClickDetector clicks_;
  bool name_acquired_ = false;
  std::string watcher_owner_;    // unique name of the watcher now on the bus, "" when none
  std::string registered_with_;  // unique name of the watcher that holds the item
  guint retry_source_ = 0;
  int attempts_ = 0;  // registrations tried with the current watcher
  // The current watcher's last word on whether a host is registered; none before its first.
  std::optional<bool> host_registered_;
  guint host_signal_id_ = 0;
};

// A watcher takes its bus name before it exports its object, so a registration sent at once
// can meet "no such object"; it is tried again, more slowly each time.
constexpr int kRegisterAttempts = 10;
constexpr guint kFirstRetryMs = 100;
constexpr guint kLongestRetryMs = 3000;
// A close waits this long at most for the watcher to say whether a host shows the item; the
// window stays as it is meanwhile. A watcher slower than that, as on a loaded machine, is taken
// at its last word.
constexpr int kHostQueryMs = 3000;

std::expected<void, std::string> StatusNotifierItem::start() {
  GError* error = nullptr;
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection_) {
    std::string text = glib_error_text(error);
    g_error_free(error);
    return std::unexpected("tray: no session bus: " + text);
  }

  icon_pixmaps_ = icon_pixmaps(options_.icon);
  static const GDBusInterfaceVTable kVtable{on_method_call, on_get_property, nullptr, {}};
  object_id_ = g_dbus_connection_register_object(
      connection_, kItemPath, item_node_info()->interfaces[0], &kVtable, this, nullptr, &error);
  if (object_id_ == 0) {
    std::string text = glib_error_text(error);
    g_error_free(error);
    return std::unexpected("tray: cannot export the item: " + text);
  }

  menu_root_ = dbusmenu_menuitem_new();
  for (std::size_t i = 0; i < options_.menu.items.size(); ++i) {
    const MenuItem& item = options_.menu.items[i];
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL,
                                   dbusmenu_label(item.text).c_str());
    dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
    dbusmenu_menuitem_child_append(menu_root_, entry);
    entries_.push_back(std::make_unique<MenuEntry>(MenuEntry{this, i, entry}));
    g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                     entries_.back().get());
    g_object_unref(entry);  // the root holds it
  }
  menu_server_ = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(menu_server_, menu_root_);

  static std::atomic<unsigned> instance{0};
  bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++instance);
  cancellable_ = g_cancellable_new();
  own_id_ = g_bus_own_name_on_connection(connection_, bus_name_.c_str(),
                                         G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name_acquired,
                                         on_name_lost, this, nullptr);
  // Follows the watcher: a tray host that restarts brings a new watcher, which knows no items.
  watch_id_ =
      g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_watcher_appeared, on_watcher_vanished, this, nullptr);
  return {};
}

StatusNotifierItem::~StatusNotifierItem() {
  // Menu events already queued by libdbusmenu hold the items, not this object.
  for (const auto& entry : entries_) g_signal_handlers_disconnect_by_data(entry->item, entry.get());
  if (menu_server_) g_object_unref(menu_server_);
  if (menu_root_) g_object_unref(menu_root_);
  stop_retrying();
  if (host_signal_id_) g_dbus_connection_signal_unsubscribe(connection_, host_signal_id_);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (own_id_) g_bus_unown_name(own_id_);
  if (cancellable_) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (object_id_) g_dbus_connection_unregister_object(connection_, object_id_);
  if (icon_pixmaps_) g_variant_unref(icon_pixmaps_);
  if (connection_) g_object_unref(connection_);
}

void StatusNotifierItem::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* method, GVariant*,
                                        GDBusMethodInvocation* invocation, gpointer self) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // ContextMenu and Scroll: hosts open the exported menu themselves; scrolling means nothing here.
  const std::string_view name = method;
  if (name == "Activate") {
    static_cast<StatusNotifierItem*>(self)->press(1);
  } else if (name == "SecondaryActivate") {
    static_cast<StatusNotifierItem*>(self)->press(2);
  }
}

void StatusNotifierItem::press(int button) {
  expect_main_thread();
  const bool is_double = clicks_.press(button, g_get_monotonic_time(), double_click_time_ms());
  // A copy: the handler may destroy this item.
  auto handler = options_.on_icon_event;
  if (!handler) return;
  handler(TrayIconEvent{TrayIconEvent::Kind::Click, button});
  if (is_double) handler(TrayIconEvent{TrayIconEvent::Kind::DoubleClick, button});
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*,
                                              const gchar*, const gchar* property, GError** error,
                                              gpointer self) {
  GVariant* value = static_cast<const StatusNotifierItem*>(self)->property(property);
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  return value;
}

GVariant* StatusNotifierItem::property(std::string_view name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(options_.id.c_str());
  if (name == "Title") return g_variant_new_string(options_.tooltip.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return g_variant_ref(icon_pixmaps_);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), options_.tooltip.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void StatusNotifierItem::on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
  expect_main_thread();
  const auto* entry = static_cast<const MenuEntry*>(data);
  const TrayIconOptions& options = entry->owner->options_;
  const MenuItem& item = options.menu.items[entry->index];
  // A host may send clicks for a greyed item; a greyed item cannot be chosen.
  if (!item.enabled || !options.on_menu_event) return;
  // Copies: the handler may destroy the item.
  const std::string id = item.id;
  auto handler = options.on_menu_event;
  handler(id);
}

void StatusNotifierItem::on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->name_acquired_ = true;
  item->register_if_ready();
}

void StatusNotifierItem::on_name_lost(GDBusConnection*, const gchar* name, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->name_acquired_ = false;
  item->registered_with_.clear();
  core::log::warn(core::log::target::kTray, "Tray: bus name {} not available", name);
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                             gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  if (item->watcher_owner_ != owner) {
    item->stop_retrying();
    item->attempts_ = 0;
    item->follow_hosts_of(owner);
  }
  item->watcher_owner_ = owner;
  item->register_if_ready();
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->stop_retrying();
  item->watcher_owner_.clear();
  item->registered_with_.clear();
  item->follow_hosts_of({});
}

// Before any question to the watcher, so that a host registered after its answer is not missed.
void StatusNotifierItem::follow_hosts_of(const std::string& watcher) {
  if (host_signal_id_) g_dbus_connection_signal_unsubscribe(connection_, host_signal_id_);
  host_signal_id_ = 0;
  host_registered_.reset();
  if (watcher.empty()) return;
  host_signal_id_ = g_dbus_connection_signal_subscribe(
      connection_, watcher.c_str(), kWatcherInterface, "StatusNotifierHostRegistered", kWatcherPath,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_host_registered, this, nullptr);
}

// Subscribed for the current watcher alone (follow_hosts_of).
void StatusNotifierItem::on_host_registered(GDBusConnection*, const gchar*, const gchar*,
                                            const gchar*, const gchar*, GVariant*, gpointer self) {
  static_cast<StatusNotifierItem*>(self)->learn_host(true);
}

void StatusNotifierItem::learn_host(bool registered) {
  if (host_registered_ == registered) return;
  host_registered_ = registered;
  core::log::debug(core::log::target::kTray, "Tray: {} registered with the StatusNotifierWatcher",
                   registered ? "a tray host is" : "no tray host is");
}

void StatusNotifierItem::stop_retrying() {
  if (retry_source_) g_source_remove(retry_source_);
  retry_source_ = 0;
}

gboolean StatusNotifierItem::on_retry(gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->retry_source_ = 0;
  item->register_if_ready();
  return G_SOURCE_REMOVE;
}

void StatusNotifierItem::register_if_ready() {
  if (!name_acquired_ || watcher_owner_.empty() || registered_with_ == watcher_owner_ ||
      retry_source_)
    return;
  registered_with_ = watcher_owner_;
  ++attempts_;
  // Asynchronous: a watcher may read the item's properties before it answers, and those calls
  // reach this main loop.
  g_dbus_connection_call(connection_, watcher_owner_.c_str(), kWatcherPath, kWatcherInterface,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, on_registered,
                         new Registration{this, watcher_owner_});
}

void StatusNotifierItem::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Registration> registration(static_cast<Registration*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    core::log::debug(core::log::target::kTray,
                     "Tray: item registered with the StatusNotifierWatcher");
    // Learnt now, while nobody waits for it, so that a slow answer at a close has a fallback.
    registration->item->ask_host({}, -1);
    return;
  }
  // After cancellation the item is gone and must not be touched. An answer from a watcher that
  // has been replaced since says nothing about the current one.
  StatusNotifierItem* item = registration->item;
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
      item->registered_with_ == registration->watcher) {
    item->registered_with_.clear();
    if (item->attempts_ < kRegisterAttempts) {
      const guint delay = std::min(kLongestRetryMs, kFirstRetryMs << (item->attempts_ - 1));
      item->retry_source_ = g_timeout_add(delay, on_retry, item);
    } else {
      core::log::warn(core::log::target::kTray,
                      "Tray: the StatusNotifierWatcher did not take the item: {}",
                      glib_error_text(error));
    }
  }
  g_error_free(error);
}

void StatusNotifierItem::ask_shown(std::function<void(bool)> answer) {
  // A registration still on its way counts: the watcher lists an item before its answer is read.
  if (watcher_owner_.empty() || registered_with_ != watcher_owner_) {
    answer(false);
    return;
  }
  ask_host(std::move(answer), kHostQueryMs);
}

void StatusNotifierItem::ask_host(std::function<void(bool)> answer, int timeout_ms) {
  g_dbus_connection_call(
      connection_, watcher_owner_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, cancellable_,
      on_host_answer, new HostQuery{this, watcher_owner_, std::move(answer)});
}

// Also after cancellation: the item is gone then, and so is any tray that showed it.
void StatusNotifierItem::on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<HostQuery> query(static_cast<HostQuery*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  std::optional<bool> registered;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    registered =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  const bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  StatusNotifierItem* item = query->item;
  if (!gone && item->watcher_owner_ == query->watcher) {
    if (registered) {
      item->learn_host(*registered);
    } else if (item->host_registered_) {
      core::log::debug(core::log::target::kTray,
                       "Tray: the StatusNotifierWatcher did not answer ({}); its last answer holds",
                       glib_error_text(error));
      registered = item->host_registered_;
    }
  }
  if (error) g_error_free(error);
  if (query->answer) query->answer(registered.value_or(false));
}

}  // namespace

bool status_notifier_watcher_running() {
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!connection) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(connection);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

std::expected<std::unique_ptr<TrayIcon>, std::string> create_status_notifier_item(
    TrayIconOptions options) {
  auto item = std::make_unique<StatusNotifierItem>(std::move(options));
  if (auto started = item->start(); !started) return std::unexpected(started.error());
  return item;
}

}  // namespace quorvane::shell::detail

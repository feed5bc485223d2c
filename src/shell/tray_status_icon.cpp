// The tray as a GtkStatusIcon, for desktops without a StatusNotifierWatcher (an XEmbed system
// tray). GtkStatusIcon is deprecated in GTK 3 but is the only GTK tray that reports real button
// presses, double clicks included.

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "shell/main_thread.hpp"
#include "shell/tray_backends.hpp"

namespace quorvane::shell::detail {
namespace {

class StatusIcon;

struct MenuEntry {
  StatusIcon* owner;
  std::size_t index;
};

class StatusIcon final : public TrayIcon {
 public:
  explicit StatusIcon(TrayIconOptions options) : options_(std::move(options)) {}
  ~StatusIcon() override;

  void start();
  void ask_shown(std::function<void(bool)> answer) override;

 private:
  static gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer self);
  static void on_item_activate(GtkMenuItem*, gpointer entry);

  TrayIconOptions options_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::unique_ptr<MenuEntry>> entries_;
};

void StatusIcon::start() {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (std::size_t i = 0; i < options_.menu.items.size(); ++i) {
    const MenuItem& item = options_.menu.items[i];
    // Plain label: no mnemonic, so '_' shows as itself.
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    entries_.push_back(std::make_unique<MenuEntry>(MenuEntry{this, i}));
    g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), entries_.back().get());
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
  }

  const RgbaImage& image = options_.icon;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
  gtk_status_icon_set_name(icon_, options_.id.c_str());
  gtk_status_icon_set_title(icon_, options_.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon_, options_.tooltip.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(pixbuf);
  g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
}

StatusIcon::~StatusIcon() {
  if (icon_) {
    g_signal_handlers_disconnect_by_data(icon_, this);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon_);
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void StatusIcon::ask_shown(std::function<void(bool)> answer) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const bool embedded = gtk_status_icon_is_embedded(icon_);
  G_GNUC_END_IGNORE_DEPRECATIONS
  answer(embedded);
}

gboolean StatusIcon::on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  expect_main_thread();
  // GDK reports a double click as press, press, double press; a triple press is no new double.
  TrayIconEvent::Kind kind;
  if (event->type == GDK_BUTTON_PRESS) {
    kind = TrayIconEvent::Kind::Click;
  } else if (event->type == GDK_2BUTTON_PRESS) {
    kind = TrayIconEvent::Kind::DoubleClick;
  } else {
    return FALSE;
  }
  // A copy: the handler may destroy this icon. GTK keeps the GtkStatusIcon alive through the
  // emission, and the destructor has disconnected the popup handler by then.
  auto handler = static_cast<StatusIcon*>(self)->options_.on_icon_event;
  if (handler) handler(TrayIconEvent{kind, static_cast<int>(event->button)});
  return FALSE;  // the status icon goes on to raise popup-menu for the secondary button
}

void StatusIcon::on_popup_menu(GtkStatusIcon*, guint, guint, gpointer self) {
  auto* icon = static_cast<StatusIcon*>(self);
  // The menu opens where the pointer is, which is over the icon.
  gtk_menu_popup_at_pointer(GTK_MENU(icon->menu_), nullptr);
}

void StatusIcon::on_item_activate(GtkMenuItem*, gpointer data) {
  expect_main_thread();
  const auto* entry = static_cast<const MenuEntry*>(data);
  const TrayIconOptions& options = entry->owner->options_;
  if (!options.on_menu_event) return;
  // Copies: the handler may destroy the icon and its menu.
  const std::string id = options.menu.items[entry->index].id;
  auto handler = options.on_menu_event;
  handler(id);
}

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> create_status_icon(TrayIconOptions options) {
  // GtkStatusIcon lives on the X display; without one GTK was not initialised for the tray.
  if (!gdk_display_get_default()) return std::unexpected(std::string("tray: no display"));
  auto icon = std::make_unique<StatusIcon>(std::move(options));
  icon->start();
  return icon;
}

}  // namespace quorvane::shell::detail

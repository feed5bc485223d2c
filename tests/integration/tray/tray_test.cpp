// The tray as a tray host sees it over D-Bus (status-notifier-watcher as the host's watcher),
// and the GtkStatusIcon that takes its place when no watcher is on the bus.

#include "shell/tray.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <map>

#include "support/desktop_services.hpp"

namespace quorvane::shell {
namespace {

using testing::BusClient;
using testing::kItemInterface;
using testing::listed_tray_items;
using testing::MenuEntry;
using testing::run_until;
using testing::TrayWatcher;
using testing::VariantPtr;
using Kind = TrayIconEvent::Kind;

// The same text is expected in the ToolTip title, in the Title property and as the GtkStatusIcon's
// tooltip.
constexpr const char* kTooltip = "Quorvane - Cloud Print Client";

class DesktopEnvironment : public ::testing::Environment {
 public:
  // GTK is initialised once for the whole test binary, before any test creates a tray.
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display"; }
};
// Registered during static initialisation; gtest takes ownership of the environment.
const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// 512 x 512 like the program's picture, every pixel different in R, G and A.
RgbaImage test_picture() {
  // 512 × 512 pixels × 4 bytes gives 1048576 RGBA bytes, reserved up front.
  RgbaImage image{512, 512, {}};
  image.rgba.reserve(512 * 512 * 4);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      // Pixel (x, y) holds R = x and G = y (both truncated to 8 bits), B = 7 and A = (x + y) | 1.
      // For example (3, 1) gives 3, 1, 7, 5. The alpha is always odd, so never 0.
      image.rgba.insert(image.rgba.end(),
                        {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7,
                         static_cast<std::uint8_t>((x + y) | 1)});
    }
  }
  return image;
}

// One (width, height, bytes) entry of an IconPixmap, with its bytes copied as they came over the
// bus.
struct Pixmap {
  int width;
  int height;
  std::vector<std::uint8_t> argb;
};

// Reads a value of type a(iiay) into Pixmap copies.
std::vector<Pixmap> pixmaps(GVariant* value) {
  std::vector<Pixmap> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  // "@ay" hands out a new reference to the byte array, which is released after its bytes are
  // copied.
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    gsize size = 0;
    // The pointer points into the variant's own data, so the bytes are copied into the vector
    // before the unref below.
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    out.push_back({width, height, std::vector<std::uint8_t>(data, data + size)});
    g_variant_unref(bytes);
  }
  return out;
}

class TrayTest : public ::testing::Test {
 protected:
  // One watcher serves the suite; tests stop and start it, and each test that needs it calls
  // start() first.
  static void SetUpTestSuite() { watcher_ = new TrayWatcher; }
  static void TearDownTestSuite() {
    delete watcher_;
    watcher_ = nullptr;
  }

  TrayIconOptions options() {
    auto show = make_menu_item("show", "Quorvane öffnen", true);
    // The disabled item lets the tests check that a greyed entry is shown as such and sends no
    // menu event.
    auto status = make_menu_item("status", "Status: Getrennt", false);
    auto quit = make_menu_item("quit", "Beenden", true);
    auto menu = make_menu({*show, *status, *quit});
    TrayIconOptions o;
    o.id = "quorvane";
    o.icon = test_picture();
    o.tooltip = kTooltip;
    o.menu = *menu;
    // Both callbacks record into the fixture's vectors. They capture this, which is fine because
    // each tray is a local of its test and dies before the fixture.
    o.on_icon_event = [this](const TrayIconEvent& event) { icon_events_.push_back(event); };
    o.on_menu_event = [this](std::string_view id) { menu_events_.emplace_back(id); };
    return o;
  }

  std::unique_ptr<TrayIcon> create() {
    // On failure the EXPECT reports the error and a null pointer is returned, so tests follow with
    // ASSERT_TRUE(tray).
    auto tray = create_tray_icon(options());
    EXPECT_TRUE(tray) << tray.error();
    return tray ? std::move(*tray) : nullptr;
  }

  // The item's bus name once the watcher lists one that belongs to this process.
  std::optional<std::string> wait_for_item() {
    // g_bus_get_sync hands out a reference to the process's shared session connection, so it is
    // released once the unique name is copied.
    GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const std::string own_name = g_dbus_connection_get_unique_name(own);
    g_object_unref(own);
    std::optional<std::string> found;
    run_until([&] {
      // The watcher may still list items of other processes or earlier tests; only a name owned by
      // this process's connection counts.
      for (const std::string& name : listed_tray_items(host_)) {
        if (host_.name_owner(name) == own_name) found = name;
      }
      return found.has_value();
    });
    return found;
  }

  std::vector<MenuEntry> menu_layout(const std::string& bus_name, const std::string& menu_path) {
    std::string error;
    VariantPtr reply =
        host_.call(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
    EXPECT_TRUE(reply) << error;
    // An empty layout on failure lets run_until callers keep retrying.
    return reply ? testing::menu_entries(reply.get()) : std::vector<MenuEntry>{};
  }

  void activate(const std::string& bus_name, const char* method) {
    std::string error;
    // The (ii) arguments are the click's screen coordinates; their values do not matter here.
    EXPECT_TRUE(host_.call(bus_name, "/StatusNotifierItem", kItemInterface, method,
                           g_variant_new("(ii)", 10, 20), &error))
        << method << ": " << error;
  }

  static TrayWatcher* watcher_;
  BusClient host_;
  std::vector<TrayIconEvent> icon_events_;
  std::vector<std::string> menu_events_;
};

TrayWatcher* TrayTest::watcher_ = nullptr;

TEST_F(TrayTest, HostFindsTheItemWithItsTooltipPictureAndMenu) {
  ASSERT_TRUE(watcher_->start());
  auto tray = create();
  ASSERT_TRUE(tray);
  const auto name = wait_for_item();
  ASSERT_TRUE(name) << "the watcher never listed the item";

  // Exactly one object path implements the item interface.
  EXPECT_EQ(host_.find_objects(*name, kItemInterface),
            std::vector<std::string>{"/StatusNotifierItem"});
  VariantPtr tooltip = host_.get_property(*name, "/StatusNotifierItem", kItemInterface, "ToolTip");
  ASSERT_TRUE(tooltip);
  // The ToolTip is (icon name, pixmaps, title, description), so child 2 is the title.
  ASSERT_TRUE(g_variant_is_of_type(tooltip.get(), G_VARIANT_TYPE("(sa(iiay)ss)")));
  const gchar* title = nullptr;
  // "&s" borrows the string from tooltip, which stays valid while tooltip lives.
  g_variant_get_child(tooltip.get(), 2, "&s", &title);
  EXPECT_STREQ(title, kTooltip);
  for (const auto& [property, expected] :
       std::map<std::string, std::string>{{"Id", "quorvane"},
                                          {"Title", kTooltip},
                                          {"Status", "Active"},
                                          {"Category", "ApplicationStatus"}}) {
    VariantPtr value = host_.get_property(*name, "/StatusNotifierItem", kItemInterface, property);
    ASSERT_TRUE(value) << property;
    EXPECT_STREQ(g_variant_get_string(value.get(), nullptr), expected.c_str()) << property;
  }

  // The full picture in ARGB32, network byte order, beside smaller copies of it.
  VariantPtr icon = host_.get_property(*name, "/StatusNotifierItem", kItemInterface, "IconPixmap");
  ASSERT_TRUE(icon);
  const auto maps = pixmaps(icon.get());
  ASSERT_FALSE(maps.empty());
  // Every size the item offers must carry exactly width × height × 4 bytes.
  for (const Pixmap& map : maps) {
    EXPECT_EQ(map.argb.size(), static_cast<std::size_t>(map.width) * map.height * 4) << map.width;
  }
  const auto full =
      std::find_if(maps.begin(), maps.end(), [](const Pixmap& m) { return m.width == 512; });
  ASSERT_NE(full, maps.end());
  ASSERT_EQ(full->height, 512);
  // ARGB order puts alpha first. (3, 1) gives RGBA 3,1,7,5 and is expected as 5,3,1,7. (255, 200)
  // has alpha 455 truncated to 199, which gives 199,255,200,7.
  for (const auto& [x, y] : {std::pair{0, 0}, {3, 1}, {255, 200}, {511, 511}}) {
    // Byte offset of the pixel, for example (1 × 512 + 3) × 4 = 2060 for (3, 1).
    const std::size_t at = (static_cast<std::size_t>(y) * 512 + x) * 4;
    const std::vector<std::uint8_t> argb(full->argb.begin() + static_cast<long>(at),
                                         full->argb.begin() + static_cast<long>(at) + 4);
    EXPECT_EQ(argb, (std::vector<std::uint8_t>{static_cast<std::uint8_t>((x + y) | 1),
                                               static_cast<std::uint8_t>(x),
                                               static_cast<std::uint8_t>(y), 7}))
        << x << "," << y;
  }

  VariantPtr is_menu =
      host_.get_property(*name, "/StatusNotifierItem", kItemInterface, "ItemIsMenu");
  ASSERT_TRUE(is_menu);
  // ItemIsMenu false tells the host to send Activate on a primary click instead of opening the
  // menu.
  EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));
  VariantPtr menu_path = host_.get_property(*name, "/StatusNotifierItem", kItemInterface, "Menu");
  ASSERT_TRUE(menu_path);
  std::vector<MenuEntry> layout;
  // libdbusmenu exports the menu once its own bus connection is up.
  run_until([&] {
    // The menu path comes from the item's Menu property; the loop retries until the exported
    // layout answers.
    layout = menu_layout(*name, g_variant_get_string(menu_path.get(), nullptr));
    return !layout.empty();
  });
  ASSERT_EQ(layout.size(), 3u);
  EXPECT_EQ(layout[0].label, "Quorvane öffnen");
  EXPECT_TRUE(layout[0].enabled);
  EXPECT_EQ(layout[1].label, "Status: Getrennt");
  EXPECT_FALSE(layout[1].enabled);
  EXPECT_EQ(layout[2].label, "Beenden");
  EXPECT_TRUE(layout[2].enabled);
}

TEST_F(TrayTest, ActivationsPairIntoDoubleClicksOfTheirButton) {
  ASSERT_TRUE(watcher_->start());
  // A long double-click time, so that a loaded machine cannot split a pair; the item reads the
  // setting at each activation.
  GtkSettings* settings = gtk_settings_get_default();
  gint saved = 0;
  g_object_get(settings, "gtk-double-click-time", &saved, nullptr);
  // The saved value is put back after the last activation.
  g_object_set(settings, "gtk-double-click-time", 60000, nullptr);
  auto tray = create();
  ASSERT_TRUE(tray);
  const auto name = wait_for_item();
  ASSERT_TRUE(name);

  activate(*name, "Activate");
  // Checked without running the main loop: the event is expected to be recorded once the Activate
  // call returns.
  ASSERT_EQ(icon_events_.size(), 1u);
  EXPECT_EQ(icon_events_[0].kind, Kind::Click) << "one activation is no double click";

  activate(*name, "Activate");
  activate(*name, "Activate");           // starts a new pair
  activate(*name, "SecondaryActivate");  // another button: no pair with the one before
  activate(*name, "SecondaryActivate");
  g_object_set(settings, "gtk-double-click-time", saved, nullptr);

  // Every activation yields a Click, and the second of a pair on the same button also yields a
  // DoubleClick. The third Activate therefore opens a new pair, and the first SecondaryActivate
  // pairs with nothing on button 1.
  const std::vector<std::pair<Kind, int>> expected{
      {Kind::Click, 1}, {Kind::Click, 1}, {Kind::DoubleClick, 1}, {Kind::Click, 1},
      {Kind::Click, 2}, {Kind::Click, 2}, {Kind::DoubleClick, 2}};
  std::vector<std::pair<Kind, int>> seen;
  for (const TrayIconEvent& event : icon_events_) seen.emplace_back(event.kind, event.button);
  EXPECT_EQ(seen, expected);
}

TEST_F(TrayTest, MenuClicksNameTheirItemAndTheGreyedItemStaysSilent) {
  ASSERT_TRUE(watcher_->start());
  auto tray = create();
  ASSERT_TRUE(tray);
  const auto name = wait_for_item();
  ASSERT_TRUE(name);
  VariantPtr menu_path = host_.get_property(*name, "/StatusNotifierItem", kItemInterface, "Menu");
  ASSERT_TRUE(menu_path);
  const std::string path = g_variant_get_string(menu_path.get(), nullptr);
  std::vector<MenuEntry> layout;
  run_until([&] {
    layout = menu_layout(*name, path);
    return !layout.empty();
  });
  ASSERT_EQ(layout.size(), 3u);

  // All three items get "clicked", including the disabled status entry.
  for (const MenuEntry& item : {layout[0], layout[1], layout[2]}) {
    std::string error;
    EXPECT_TRUE(host_.call(*name, path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u),
                           &error))
        << item.label << ": " << error;
  }
  // libdbusmenu hands events on from the main loop, in the order they came.
  ASSERT_TRUE(run_until([&] { return menu_events_.size() >= 2; }));
  // The disabled item's event is dropped, so only show and quit arrive, in the order they were
  // sent.
  EXPECT_EQ(menu_events_, (std::vector<std::string>{"show", "quit"}));
}

TEST_F(TrayTest, ItemFollowsTheWatcherAndLeavesItWhenDestroyed) {
  ASSERT_TRUE(watcher_->start());
  auto tray = create();
  ASSERT_TRUE(tray);
  const auto name = wait_for_item();
  ASSERT_TRUE(name);

  // A restarted tray host brings a watcher that knows no items.
  watcher_->stop();
  ASSERT_TRUE(watcher_->start());
  ASSERT_TRUE(wait_for_item()) << "not registered again with the new watcher";

  // Destroying the TrayIcon must take its name out of the watcher's list.
  tray.reset();
  EXPECT_TRUE(run_until([&] {
    const auto names = listed_tray_items(host_);
    return std::find(names.begin(), names.end(), *name) == names.end();
  })) << "the watcher still lists a destroyed item";
}

// The GtkStatusIcon's own widget, a toplevel of this process.
GtkWidget* status_icon_widget() {
  // GtkStatusIcon's X11 window is found by its type name; the last visible one wins.
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    auto* widget = static_cast<GtkWidget*>(it->data);
    if (g_str_equal(G_OBJECT_TYPE_NAME(widget), "GtkTrayIcon") && gtk_widget_get_visible(widget))
      found = widget;
  }
  g_list_free(toplevels);
  return found;
}

GtkMenu* mapped_menu() {
  GtkMenu* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    // An open popup menu sits as the child of its own toplevel, and only a mapped one counts.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) found = GTK_MENU(child);
  }
  g_list_free(toplevels);
  return found;
}

// A button event on the icon's window, delivered the way GDK delivers one from the X server.
void press(GtkWidget* widget, GdkEventType type, guint button, guint32 time) {
  GdkEvent* event = gdk_event_new(type);
  // gdk_event_free drops the window reference held by the event, so one is taken here.
  event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->button.button = button;
  event->button.time = time;
  event->button.x = event->button.y = 4;
  // The event is given the default seat's pointer, as events from the X server carry a device.
  gdk_event_set_device(
      event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  // Dispatched synchronously, so the tray's handlers have run when press returns.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

TEST_F(TrayTest, WithoutAWatcherAGtkStatusIconTakesThePlace) {
  watcher_->stop();
  auto tray = create();
  ASSERT_TRUE(tray);

  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const std::string own_name = g_dbus_connection_get_unique_name(own);
  g_object_unref(own);
  // The fallback exports no item object on this process's connection.
  EXPECT_TRUE(host_.find_objects(own_name, kItemInterface).empty());
  // Names released by items of earlier tests may take a moment to leave the bus.
  EXPECT_TRUE(run_until([&] {
    const auto names = host_.list_names();
    return std::none_of(names.begin(), names.end(), [](const std::string& n) {
      return n.starts_with("org.kde.StatusNotifierItem-");
    });
  })) << "an item name is on the bus";

  GtkWidget* icon = nullptr;
  ASSERT_TRUE(run_until([&] { return (icon = status_icon_widget()) != nullptr; }));
  gchar* tooltip = gtk_widget_get_tooltip_text(icon);
  EXPECT_STREQ(tooltip, kTooltip);
  g_free(tooltip);

  // Same order as from X: two presses within the double-click time, then GDK_2BUTTON_PRESS. These
  // must give Click, Click, DoubleClick.
  press(icon, GDK_BUTTON_PRESS, 1, 1000);
  press(icon, GDK_BUTTON_PRESS, 1, 1100);
  press(icon, GDK_2BUTTON_PRESS, 1, 1100);
  std::vector<std::pair<Kind, int>> seen;
  for (const TrayIconEvent& event : icon_events_) seen.emplace_back(event.kind, event.button);
  EXPECT_EQ(seen, (std::vector<std::pair<Kind, int>>{
                      {Kind::Click, 1}, {Kind::Click, 1}, {Kind::DoubleClick, 1}}));

  // The secondary button opens the same three items.
  press(icon, GDK_BUTTON_PRESS, 3, 2000);
  GtkMenu* menu = nullptr;
  ASSERT_TRUE(run_until([&] { return (menu = mapped_menu()) != nullptr; })) << "no menu opened";
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  std::vector<std::pair<std::string, bool>> items;
  std::vector<GtkMenuItem*> widgets;
  for (GList* it = children; it; it = it->next) {
    auto* item = GTK_MENU_ITEM(it->data);
    items.emplace_back(gtk_menu_item_get_label(item), gtk_widget_get_sensitive(GTK_WIDGET(item)));
    widgets.push_back(item);
  }
  g_list_free(children);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, bool>>{
                       {"Quorvane öffnen", true}, {"Status: Getrennt", false}, {"Beenden", true}}));
  ASSERT_EQ(widgets.size(), 3u);
  // Activating "Beenden" directly must report the id "quit".
  gtk_menu_item_activate(widgets[2]);
  EXPECT_EQ(menu_events_, std::vector<std::string>{"quit"});
  // Closes the popup so no mapped menu is left over.
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));

  tray.reset();
  EXPECT_EQ(status_icon_widget(), nullptr) << "the icon stays after its TrayIcon is gone";
}

TEST_F(TrayTest, RefusesOptionsItCannotShow) {
  // Each case spoils one field of otherwise valid options and expects that exact error.
  const struct {
    const char* name;
    std::function<void(TrayIconOptions&)> spoil;
    std::string error;
  } cases[] = {
      {"a pixel missing", [](TrayIconOptions& o) { o.icon.rgba.pop_back(); },
       "tray picture of 512x512 pixels holds 1048575 bytes"},
      {"no picture", [](TrayIconOptions& o) { o.icon = {}; },
       "tray picture of 0x0 pixels holds 0 bytes"},
      {"a tooltip that is not UTF-8", [](TrayIconOptions& o) { o.tooltip = "Quorvane \xff"; },
       "tray id or tooltip is not valid UTF-8"},
      {"a menu built by hand with one id twice",
       [](TrayIconOptions& o) {
         // Appended straight to items, bypassing make_menu, so create_tray_icon itself has to
         // catch the duplicate id.
         o.menu.items.push_back({"show", "Nochmal", true});
       },
       "menu item id show is used twice"},
  };
  for (const auto& c : cases) {
    // Fresh options for each case, so only that case's spoil applies.
    TrayIconOptions o = options();
    c.spoil(o);
    auto tray = create_tray_icon(std::move(o));
    ASSERT_FALSE(tray) << c.name;
    EXPECT_EQ(tray.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::shell

/*
 * Runs the desktop client under test in a private folder tree and watches it from the outside,
 * over the session bus and X. DesktopProgram points the XDG variables at folders under its root,
 * sends the child's output to files there, and marks `ended_` once an async wait sees the child
 * exit. TrayHost registers as a status-notifier host, finds the program's tray item by the process
 * id that owns its bus name, and reads and clicks its menu. XSession finds the main window by its
 * pid and title, reads its map state, collects iconify requests and sends close requests.
 * DesktopProgramTest::start_program chains these steps: start, tray item, then a viewable window.
 */
#include "desktop_program.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

// The menu interface: the item's menu object answers GetLayout and Event on it.
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// A file that does not exist yet gives an empty string, so a wait on the log simply keeps waiting
// until the program writes it.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates missing parent folders and replaces any earlier contents.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

// ---- DesktopProgram ----------------------------------------------------------------------------

DesktopProgram::DesktopProgram(fs::path root) : root_(std::move(root)) {
  // The five folders that start() later names in HOME and the XDG variables.
  for (const char* d : {"home", "data", "config", "cache", "run"})
    fs::create_directories(root_ / d);
  // The XDG base directory rules ask for a runtime folder that only its owner can use (mode 0700).
  fs::permissions(root_ / "run", fs::perms::owner_all);
  // The desktop's double-click time, which the tray reads: long, so that a loaded machine still
  // delivers a host's two activations within it.
  write_text(config_home() / "gtk-3.0" / "settings.ini",
             "[Settings]\ngtk-double-click-time=2000\n");
}

// The exit callback writes `ended_` through `this`, so a child still running is killed and awaited
// before the process object is released.
DesktopProgram::~DesktopProgram() {
  if (!process_) return;
  if (!ended_) {
    g_subprocess_force_exit(process_);
    run_until([&] { return ended_; });
  }
  g_object_unref(process_);
}

// The config shares the data folder with quorvane.log.
void DesktopProgram::write_config(const std::string& json) const {
  write_text(data_folder() / "config.json", json);
}

bool DesktopProgram::start(const std::vector<std::string>& args, const fs::path& binary) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  // Each variable overrides the inherited value, so the program reads and writes only under root_.
  const std::pair<const char*, std::string> env[] = {
      {"HOME", (root_ / "home").string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_CONFIG_HOME", config_home().string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"XDG_RUNTIME_DIR", (root_ / "run").string()},
      {"NO_AT_BRIDGE", "1"},
      // The update check goes to the maker's server over HTTPS: here to a dead loopback proxy.
      {"https_proxy", "http://127.0.0.1:9"},
      {"HTTPS_PROXY", "http://127.0.0.1:9"},
      {"no_proxy", "127.0.0.1,localhost,::1"},
      {"NO_PROXY", "127.0.0.1,localhost,::1"},
  };
  for (const auto& [name, value] : env)
    g_subprocess_launcher_setenv(launcher, name, value.c_str(), TRUE);
  // Keeps a QUORVANE_LOG from the test's own environment away from the program.
  g_subprocess_launcher_unsetenv(launcher, "QUORVANE_LOG");
  const std::string out = (root_ / "stdout.txt").string();
  const std::string err = (root_ / "stderr.txt").string();
  // Every start writes to the same two files under root_.
  g_subprocess_launcher_set_stdout_file_path(launcher, out.c_str());
  g_subprocess_launcher_set_stderr_file_path(launcher, err.c_str());

  // argv[0] is the binary; the caller's arguments follow it in order.
  std::vector<std::string> argv{binary.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<const gchar*> c_argv;
  for (const std::string& a : argv) c_argv.push_back(a.c_str());
  // spawnv needs a null-terminated array.
  c_argv.push_back(nullptr);
  GError* error = nullptr;
  process_ = g_subprocess_launcher_spawnv(launcher, c_argv.data(), &error);
  g_object_unref(launcher);
  if (!process_) {
    g_printerr("cannot start %s: %s\n", argv[0].c_str(), error->message);
    g_error_free(error);
    return false;
  }
  // On Unix the identifier of a running subprocess is its pid as decimal text.
  pid_ = static_cast<pid_t>(std::stol(g_subprocess_get_identifier(process_)));
  // The callback only sets the flag; wait_for_exit() and the destructor read it.
  g_subprocess_wait_async(
      process_, nullptr,
      [](GObject*, GAsyncResult*, gpointer self) {
        static_cast<DesktopProgram*>(self)->ended_ = true;
      },
      this);
  return true;
}

// A program that was never started or has already ended gets no signal.
void DesktopProgram::send_signal(int signal) const {
  if (running()) g_subprocess_send_signal(process_, signal);
}

// Gives the exit status only for a normal exit. No start, a wait that runs out, or death by a
// signal all give nullopt, so a SIGTERM that the program handles and answers with exit(0) yields
// 0.
std::optional<int> DesktopProgram::wait_for_exit() {
  if (!process_ || !run_until([&] { return ended_; })) return std::nullopt;
  if (!g_subprocess_get_if_exited(process_)) return std::nullopt;
  return g_subprocess_get_exit_status(process_);
}

std::string DesktopProgram::log_text() const { return read_text(data_folder() / "quorvane.log"); }

// Rereads the whole log in each round, so text written at any point matches.
bool DesktopProgram::wait_for_log(std::string_view text) {
  return run_until([&] { return log_text().find(text) != std::string::npos; });
}

std::string DesktopProgram::error_output() const { return read_text(root_ / "stderr.txt"); }

// ---- TrayHost ----------------------------------------------------------------------------------

TrayHost::TrayHost() {
  // With pid 4242, the second host in the process is named org.kde.StatusNotifierHost-4242-2, so
  // no two hosts ask for the same name.
  static int hosts = 0;
  host_name_ =
      "org.kde.StatusNotifierHost-" + std::to_string(getpid()) + "-" + std::to_string(++hosts);
  // Without a watcher the host stays unregistered; wait_for_item() still lists items.
  if (!bus_.name_has_owner(kWatcherName)) return;
  // DO_NOT_QUEUE makes a taken name fail at once instead of waiting in line; the reply is not
  // checked.
  bus_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", host_name_.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */));
  // A watcher owns its name before it exports its object: until then it knows no method.
  std::string error;
  // Retries until the watcher accepts. Only the last error is printed.
  if (!run_until([&] {
        return bus_.call(kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierHost", g_variant_new("(s)", host_name_.c_str()),
                         &error) != nullptr;
      })) {
    g_printerr("the watcher did not take the tray host: %s\n", error.c_str());
  }
}

// For each listed item: its owner's unique name, then that connection's pid from the bus daemon,
// then its single item object. The loop does not stop at a match, so the last matching name wins.
// A match without a Menu property still yields nullopt.
std::optional<TrayItem> TrayHost::wait_for_item(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<TrayItem> found;
  run_until(
      [&] {
        for (const std::string& name : listed_tray_items(bus_)) {
          const auto owner = bus_.name_owner(name);
          if (!owner) continue;
          VariantPtr reply =
              bus_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", g_variant_new("(s)", owner->c_str()));
          // A failed pid query leaves 0 here.
          guint32 owner_pid = 0;
          if (reply) g_variant_get(reply.get(), "(u)", &owner_pid);
          if (static_cast<pid_t>(owner_pid) != pid) continue;
          const auto paths = bus_.find_objects(*owner, kItemInterface);
          // No item object, or several, leaves the name ambiguous, so it is skipped.
          if (paths.size() != 1) continue;
          found = TrayItem{name, *owner, paths.front(), {}};
        }
        return found.has_value();
      },
      limit);
  if (!found) return found;
  VariantPtr menu = property(*found, "Menu");
  if (!menu) return std::nullopt;
  // Menu holds an object path, which g_variant_get_string also reads.
  found->menu_path = g_variant_get_string(menu.get(), nullptr);
  return found;
}

VariantPtr TrayHost::property(const TrayItem& item, const std::string& name) {
  return bus_.get_property(item.owner, item.path, kItemInterface, name);
}

std::vector<MenuEntry> TrayHost::menu(const TrayItem& item) {
  // Parent 0 with depth -1 asks for the whole tree; the empty list asks for every property.
  VariantPtr reply = bus_.call(item.owner, item.menu_path, kMenuInterface, "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  // A failed call gives an empty menu, so click() then finds no entry.
  return reply ? menu_entries(reply.get()) : std::vector<MenuEntry>{};
}

bool TrayHost::activate(const TrayItem& item, const std::string& method) {
  // Activate-style methods take x and y; 0,0 is sent.
  return bus_.call(item.owner, item.path, kItemInterface, method, g_variant_new("(ii)", 0, 0)) !=
         nullptr;
}

// Sends both calls before waiting for either, so the program receives two activations close
// together, as a double click does. Each call's timeout is kDesktopWait in milliseconds.
bool TrayHost::activate_twice(const TrayItem& item, const std::string& method) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  int answered = 0;
  int failed = 0;
  struct Counts {
    int* answered;
    int* failed;
  } counts{&answered, &failed};
  for (int i = 0; i < 2; ++i) {
    g_dbus_connection_call(
        bus, item.owner.c_str(), item.path.c_str(), kItemInterface, method.c_str(),
        g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(kDesktopWait.count()), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Counts*>(data);
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          // A null reply is an error or a timeout; both count as failed.
          if (reply) {
            g_variant_unref(reply);
          } else {
            ++*c->failed;
          }
          ++*c->answered;
        },
        &counts);
  }
  // Each call's own timeout ends it, so both always answer.
  run_until([&] { return answered == 2; }, kDesktopWait + std::chrono::seconds(5));
  g_object_unref(bus);
  // True only when both calls answered without error.
  return answered == 2 && failed == 0;
}

// Clicks the first entry whose label matches, sending a "clicked" Event with int32 0 as its data
// and timestamp 0.
bool TrayHost::click(const TrayItem& item, const std::string& label, std::string* error) {
  for (const MenuEntry& entry : menu(item)) {
    if (entry.label != label) continue;
    return bus_.call(item.owner, item.menu_path, kMenuInterface, "Event",
                     g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u),
                     error) != nullptr;
  }
  if (error) *error = "no menu entry " + label;
  return false;
}

// A property read that the item answers shows that its owner is handling requests.
bool TrayHost::sync(const TrayItem& item) { return property(item, "Id") != nullptr; }

// ---- XSession ----------------------------------------------------------------------------------

namespace {

// A window may go away between listing and asking; Xlib's default handler would end the test.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// What read makes of the window's property `name` of `type` (its format, item count and items,
// at most `length` 32-bit units); the empty value when the window has no such property.
template <typename Read>
auto window_property(Display* display, ::Window window, const char* name, Atom type, long length,
                     Read read) -> decltype(read(0, 0ul, nullptr)) {
  // read must copy what it needs, because the buffer is freed once it returns.
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, length, False, type,
                         &actual, &format, &count, &after, &data) != Success ||
      !data) {
    // Gives an empty optional or an empty string, depending on what read returns.
    return {};
  }
  auto value = read(format, count, data);
  XFree(data);
  return value;
}

// Xlib hands back format-32 items as C longs, so the value is read as unsigned long, not as a
// 32-bit integer.
std::optional<unsigned long> cardinal_property(Display* display, ::Window window,
                                               const char* name) {
  return window_property(display, window, name, XA_CARDINAL, 1,
                         [](int format, unsigned long count,
                            const unsigned char* data) -> std::optional<unsigned long> {
                           if (format != 32 || count != 1) return std::nullopt;
                           return *reinterpret_cast<const unsigned long*>(data);
                         });
}

// At most 1024 units (4096 bytes); count is the byte length of 8-bit text.
std::string utf8_property(Display* display, ::Window window, const char* name) {
  return window_property(display, window, name, XInternAtom(display, "UTF8_STRING", False), 1024,
                         [](int, unsigned long count, const unsigned char* data) {
                           return std::string(reinterpret_cast<const char*>(data), count);
                         });
}

}  // namespace

XSession::XSession() {
  // Installed before the display opens, so every later X error goes through it.
  XSetErrorHandler(ignore_x_error);
  display_ = XOpenDisplay(nullptr);
  // g_error ends the process; every other method assumes an open display.
  if (!display_) g_error("cannot open the X display");
}

XSession::~XSession() {
  if (display_) XCloseDisplay(display_);
}

// Looks only at direct children of the root and takes the first with both the pid and the title
// kWindowTitle.
std::optional<XWindow> XSession::find(pid_t pid) {
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
    return std::nullopt;
  std::optional<XWindow> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (cardinal_property(display_, children[i], "_NET_WM_PID") ==
            static_cast<unsigned long>(pid) &&
        utf8_property(display_, children[i], "_NET_WM_NAME") == kWindowTitle) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

std::optional<XWindow> XSession::wait_for_main_window(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<XWindow> found;
  // The assignment inside the predicate keeps the result from the last round.
  run_until([&] { return (found = find(pid)).has_value(); }, limit);
  return found;
}

// IsViewable means the window and all of its ancestors are mapped. An unmapped window, or one
// whose attributes cannot be read, counts as not viewable.
bool XSession::viewable(XWindow window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, window, &attributes)) return false;
  return attributes.map_state == IsViewable;
}

bool XSession::wait_viewable(XWindow window, bool wanted) {
  return run_until([&] { return viewable(window) == wanted; });
}

// ICCCM clients send WM_CHANGE_STATE to the root with the substructure masks. Selecting
// SubstructureNotify lets this display receive them, so it has to happen before the program
// iconifies.
void XSession::watch_iconify_requests() {
  XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
  XFlush(display_);
}

bool XSession::wait_for_iconify_requests(XWindow window, std::size_t count) {
  const Atom change_state = XInternAtom(display_, "WM_CHANGE_STATE", False);
  return run_until([&] {
    // Drains every pending event. Requests pile up across calls, so `count` is a total since
    // watching began: after two earlier requests, count 3 waits for one more.
    while (XPending(display_) > 0) {
      XEvent event{};
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == change_state &&
          event.xclient.data.l[0] == IconicState) {
        iconify_requests_.push_back(event.xclient.window);
      }
    }
    return static_cast<std::size_t>(
               std::count(iconify_requests_.begin(), iconify_requests_.end(), window)) >= count;
  });
}

// The same WM_DELETE_WINDOW message a window manager sends for a close. With an empty event mask,
// XSendEvent delivers it to the client that created the window.
void XSession::request_close(XWindow window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

// ---- DesktopTest -------------------------------------------------------------------------------

void DesktopTest::SetUpTestSuite() {
  // One watcher for the whole suite, owned here until TearDownTestSuite.
  watcher_ = new TrayWatcher;
  ASSERT_TRUE(watcher_->start()) << "status-notifier-watcher did not take its bus name";
}

void DesktopTest::TearDownTestSuite() {
  delete watcher_;
  watcher_ = nullptr;
}

// A config, when given, is written before the start. Each ASSERT returns at once, so later fields
// stay unset after a failure.
void DesktopProgramTest::start_program(const std::optional<std::string>& config) {
  if (config) program_.write_config(*config);
  ASSERT_TRUE(program_.start());
  item_ = host_.wait_for_item(program_.pid());
  ASSERT_TRUE(item_) << "no tray item of the program\n" << program_.log_text();
  window_ = x_.wait_for_main_window(program_.pid());
  ASSERT_TRUE(window_) << "no main window";
  ASSERT_TRUE(x_.wait_viewable(*window_, true)) << "a normal start shows the window";
}

}  // namespace quorvane::testing

#pragma once
// Desktop services for tests that run under run-with-desktop.sh (a private session bus with no
// services started on demand, a private X display): services the test starts itself, waiting
// on the GLib main loop, and plain D-Bus calls as another client of the bus would make them.
//
// Thread: the test's main thread, which also runs the default main context. Nothing here
// sleeps: every wait runs the main loop until its condition holds, bounded by a time limit.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testing {

// A bound on a wait for what should come, never a pause: a second start of the program on a
// loaded machine took longer than 20 s to find the first one and end.
inline constexpr std::chrono::milliseconds kDesktopWait{60000};

// Iterates the default main context until done() holds (true) or the limit passes (false).
// done() is checked after every event and at least every 20 ms.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kDesktopWait);

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A connection of its own to the session bus: what a tray host or a daemon's client would use.
// Calls are asynchronous underneath and wait on the main loop, so the called object may live in
// this very process.
class BusClient {
 public:
  BusClient();
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // The reply, or nullptr with the error text in *error.
  VariantPtr call(const std::string& destination, const std::string& path,
                  const std::string& interface, const std::string& method, GVariant* parameters,
                  std::string* error = nullptr);
  VariantPtr get_property(const std::string& destination, const std::string& path,
                          const std::string& interface, const std::string& name);
  bool name_has_owner(const std::string& name);
  std::optional<std::string> name_owner(const std::string& name);
  std::vector<std::string> list_names();
  // Paths under root at destination that carry interface, found by introspection.
  std::vector<std::string> find_objects(const std::string& destination,
                                        const std::string& interface,
                                        const std::string& root = "/");

 private:
  GDBusConnection* connection_ = nullptr;
};

// A program the test starts that takes a bus name, e.g. status-notifier-watcher or dunst.
// start() spawns it and waits until it owns the name; stop() sends SIGTERM and waits until the
// process has ended and the name is free (SIGKILL if it does not end in time). The destructor
// stops it.
class BusService {
 public:
  BusService(std::vector<std::string> argv, std::string bus_name);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  [[nodiscard]] bool start();
  void stop();
  bool running() const { return process_ != nullptr; }
  // SIGSTOP makes a peer that takes its calls and never answers them.
  void send_signal(int signal) const;

 private:
  std::vector<std::string> argv_;
  std::string bus_name_;
  GSubprocess* process_ = nullptr;
  BusClient bus_;
};

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// status-notifier-watcher, the watcher of a tray host, as a service the test starts.
class TrayWatcher : public BusService {
 public:
  TrayWatcher() : BusService({"status-notifier-watcher"}, kWatcherName) {}
};

// The bus names of the items the watcher lists, each without the object path an entry may carry
// after the name; empty when no watcher answers.
std::vector<std::string> listed_tray_items(BusClient& bus);

// Runs a program to its end and gives its standard output (nullopt when it fails).
std::optional<std::string> run_program(const std::vector<std::string>& argv);

// One top-level entry of a dbusmenu layout.
struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
};

// The top-level entries of a reply to com.canonical.dbusmenu.GetLayout.
std::vector<MenuEntry> menu_entries(GVariant* get_layout_reply);

// A notification as the daemon (dunst) shows it.
struct ShownNotification {
  std::string appname;
  std::string summary;
  std::string body;
};

// What dunst keeps of the notifications it has shown. They reach its history once closed, so
// all open ones are closed first.
std::vector<ShownNotification> notification_history();

}  // namespace quorvane::testing

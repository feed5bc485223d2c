#pragma once
// The real program (build/quorvane) as a desktop session sees it, for tests that run under
// run-with-desktop.sh: the process with its own HOME and XDG folders, its log file, its tray
// item as a tray host finds it over D-Bus, and its main window as X shows it.
//
// Thread: the test's main thread, which runs the default main context. Every wait iterates that
// context until its condition holds, bounded by kDesktopWait (kStartWait for what the program
// brings up when it starts); nothing sleeps.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/desktop_services.hpp"
#include "support/scratch_folder.hpp"

struct _XDisplay;

namespace quorvane::testing {

inline constexpr std::string_view kWindowTitle = "Quorvane - Cloud Print Client";

// A start (GTK, WebKit, the first page) on a loaded machine takes far longer than any later step.
inline constexpr std::chrono::milliseconds kStartWait{120000};

// The program with a throwaway home below `root`: HOME, XDG data, config and cache folders of
// its own, the session bus and display of the test, HTTPS going to a dead loopback proxy so the
// update check never leaves the machine. The destructor kills a program that still runs.
class DesktopProgram {
 public:
  explicit DesktopProgram(std::filesystem::path root);
  ~DesktopProgram();
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  // Written to the data folder as config.json before start().
  void write_config(const std::string& json) const;
  // Starts `binary` (default: the release program) with these arguments.
  [[nodiscard]] bool start(const std::vector<std::string>& args = {},
                           const std::filesystem::path& binary = QUORVANE_CLIENT_BIN);

  pid_t pid() const { return pid_; }
  bool running() const { return process_ != nullptr && !ended_; }
  void send_signal(int signal) const;
  // The exit code once the process has ended by itself with one; nullopt when it was killed by
  // a signal or still runs at the deadline.
  std::optional<int> wait_for_exit();

  std::filesystem::path data_folder() const { return root_ / "data" / "Quorvane"; }
  std::filesystem::path config_home() const { return root_ / "config"; }
  std::string log_text() const;
  bool wait_for_log(std::string_view text);
  // Standard error of the process so far (for failure messages).
  std::string error_output() const;

 private:
  std::filesystem::path root_;
  GSubprocess* process_ = nullptr;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// The program's StatusNotifierItem as a tray host reaches it: the bus name the watcher lists,
// the unique name that owns it, the object found there by introspection, and its menu.
struct TrayItem {
  std::string listed_name;
  std::string owner;
  std::string path;
  std::string menu_path;
};

// A tray host as a desktop panel is one: registered with the watcher (when one runs at
// construction) under a host name of its own, so the watcher reports a host that shows items.
class TrayHost {
 public:
  TrayHost();
  // Waits until status-notifier-watcher lists an item whose owner is process `pid`.
  std::optional<TrayItem> wait_for_item(pid_t pid, std::chrono::milliseconds limit = kStartWait);
  std::vector<MenuEntry> menu(const TrayItem& item);
  VariantPtr property(const TrayItem& item, const std::string& name);
  // Activate / SecondaryActivate at (0, 0); false when the call fails.
  bool activate(const TrayItem& item, const std::string& method);
  // Two calls sent back to back, the second without waiting for the first answer, as a host
  // passes on a double click.
  bool activate_twice(const TrayItem& item, const std::string& method);
  // The dbusmenu "clicked" event for the entry with that label.
  bool click(const TrayItem& item, const std::string& label, std::string* error = nullptr);
  // A round trip through the program's main loop: whatever it did in answer to earlier calls
  // has been done, and its X requests have been flushed, once this returns.
  bool sync(const TrayItem& item);

  BusClient& bus() { return bus_; }

 private:
  BusClient bus_;
  std::string host_name_;
};

// An X window id (Xlib's Window; Xlib's macros stay out of the tests).
using XWindow = unsigned long;

// The test's own connection to the X display.
class XSession {
 public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // The top-level window of process `pid` titled kWindowTitle, once it exists.
  std::optional<XWindow> wait_for_main_window(pid_t pid,
                                              std::chrono::milliseconds limit = kStartWait);
  // Mapped and viewable (a hidden GTK window is unmapped).
  bool viewable(XWindow window);
  bool wait_viewable(XWindow window, bool viewable);
  // From now on, the requests that a window manager would get to iconify a window are kept.
  void watch_iconify_requests();
  // Clients have asked the window manager at least `count` times since the watch began to
  // iconify window (WM_CHANGE_STATE to IconicState).
  bool wait_for_iconify_requests(XWindow window, std::size_t count);
  // What a window manager sends when the user clicks the close button: WM_PROTOCOLS with
  // WM_DELETE_WINDOW.
  void request_close(XWindow window);

 private:
  std::optional<XWindow> find(pid_t pid);
  _XDisplay* display_ = nullptr;
  std::vector<XWindow> iconify_requests_;
};

// A suite of desktop tests: the tray host's watcher on the bus from the suite's start (before the
// fixture's tray host, which registers with the watcher it finds), and for each test a scratch
// folder, a tray host and a connection to the display.
class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static TrayWatcher& watcher() { return *watcher_; }

  ScratchFolder scratch_{"quorvane-desktop-test"};
  TrayHost host_;
  XSession x_;

 private:
  static inline TrayWatcher* watcher_ = nullptr;
};

// A desktop test of the program in the scratch folder.
class DesktopProgramTest : public DesktopTest {
 protected:
  // Writes config.json when one is given, starts the program and waits for its tray item and
  // its main window, shown.
  void start_program(const std::optional<std::string>& config = std::nullopt);

  DesktopProgram program_{scratch_.path()};
  std::optional<TrayItem> item_;
  std::optional<XWindow> window_;
};

}  // namespace quorvane::testing

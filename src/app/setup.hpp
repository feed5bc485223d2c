#pragma once
// The desktop side of the program's life outside the page: the setup step once the event loop
// is ready, and the handlers of window closes, exit requests and the tray.
//
// Thread: all four run on the main thread and never wait; the configuration's mutex is only
// tried.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/start_flags.hpp"
#include "shell/application.hpp"
#include "shell/tray.hpp"

namespace quorvane::app {

inline constexpr std::string_view kMainWindow = "main";

// The tray icon lives until the process ends: run() registers one holder as managed state.
struct TrayHolder {
  std::unique_ptr<shell::TrayIcon> icon;
  // The first close that found no tray to show the icon has said so in the log.
  bool told_no_tray = false;
};

// An exit waits for the jobs in hand once: run() registers one gate as managed state.
struct ExitGate {
  bool finishing = false;             // main thread
  std::atomic<bool> finished{false};  // set by the task that finished the jobs
};

// Background work the setup step starts; each spawns its own detached task.
struct BackgroundStarts {
  std::function<void(shell::AppHandle&)> update_checker;
  std::function<void(shell::AppHandle&)> start_up_connect;
};

[[nodiscard]] std::expected<void, std::string> setup_app(shell::AppHandle& app,
                                                         const core::StartFlags& flags,
                                                         const BackgroundStarts& starts);

void on_run_event(shell::AppHandle& app, shell::RunEvent& event);
void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event);
void on_tray_menu_event(shell::AppHandle& app, std::string_view item_id);

// True while closing the window only hides it and an exit request without a code is held back:
// the configuration busy this instant, or minimize_to_tray on.
bool tray_mode(const shell::AppHandle& app);

}  // namespace quorvane::app

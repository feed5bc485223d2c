/*
 * Sets up the desktop side once the event loop runs and handles window closes, exit requests and
 * the tray. setup_app applies the autostart setting, builds the tray icon and its three-item menu,
 * then shows or hides the main window, registers the show handler for later starts and launches
 * the background starts. on_run_event turns a close of the main window into hide or minimize while
 * tray_mode holds. It holds exits back so that hold_exit_for_jobs can finish the jobs in hand
 * first. The ExitGate, shared with the spawned task, lets that task's own later exit request pass.
 */
#include "app/setup.hpp"

#include <utility>
#include <vector>

#include "app/autostart_fix.hpp"
#include "app/commands.hpp"
#include "app/quit.hpp"
#include "core/log.hpp"
#include "manifest/manifest.hpp"
#include "shell/instance_name.hpp"
#include "shell/main_thread.hpp"
#include "shell/notifications.hpp"
#include "shell/png.hpp"

namespace quorvane::app {
namespace {

// Returns false only when there is no main window; the show and focus results are ignored. The
// instance name's show handler passes this result on.
bool show_and_focus(const shell::AppHandle& app) {
  auto* window = app.get_window(kMainWindow);
  if (!window) return false;
  (void)window->show();
  (void)window->set_focus();
  return true;
}

// A hidden window without an icon in a tray could not be brought back: without a tray showing
// ours, the window goes to the task bar instead.
void put_away(const shell::AppHandle& app) {
  const auto holder = app.state<TrayHolder>();
  // Captures app and holder by value, so the lambda does not depend on put_away's frame if
  // ask_shown calls it later.
  auto decide = [app, holder](bool tray_shows_icon) {
    auto* window = app.get_window(kMainWindow);
    if (!window) return;
    core::log::debug(core::log::target::kLib, "Schließen: {}",
                     tray_shows_icon ? "Fenster versteckt (Symbol im Infobereich)"
                                     : "Fenster minimiert (kein Infobereich)");
    if (tray_shows_icon) {
      (void)window->hide();
      return;
    }
    // The INFO line appears once per process; every later close without a tray only minimizes.
    if (!holder->told_no_tray) {
      holder->told_no_tray = true;
      core::log::info(core::log::target::kLib,
                      "Kein Infobereich zeigt das Quorvane-Symbol: das Fenster wird beim Schließen "
                      "minimiert statt versteckt");
    }
    (void)window->minimize();
  };
  if (holder->icon) {
    holder->icon->ask_shown(std::move(decide));
  } else {
    // No icon exists when setup_app found no display, so the window is minimized rather than
    // hidden out of reach.
    decide(false);
  }
}

// An exit that is to proceed waits, with the window hidden at once, until the jobs in hand are
// told; then it is asked for again and passes. True while it is held back.
bool hold_exit_for_jobs(shell::AppHandle& app, int code) {
  const auto gate = app.state<ExitGate>();
  // Set by the spawned task before its own request_exit, so that request returns false here and
  // the exit goes through.
  if (gate->finished.load()) return false;
  if (auto* window = app.get_window(kMainWindow)) (void)window->hide();
  // Exit requests that arrive while the jobs are being finished are held back without spawning a
  // second task.
  if (gate->finishing) return true;
  gate->finishing = true;
  const auto ctx = app.state<CommandContext>();
  // The coroutine takes its arguments by value, so the handle, gate, pollers and journal live with
  // the task after this function returns.
  async::spawn([](shell::AppHandle handle, std::shared_ptr<ExitGate> held, PollerListHandle pollers,
                  std::shared_ptr<JobJournal> journal, int exit_code) -> async::Task<void> {
    co_await finish_jobs_in_hand(std::move(pollers), std::move(journal));
    held->finished.store(true);
    // Reuses the code of the first held request: the tray's "quit" asks with 0, and the exit is
    // requested again with 0.
    handle.request_exit(exit_code);
  }(app, gate, ctx->state.pollers, ctx->connect.journal, code));
  return true;
}

}  // namespace

// try_with never waits: when the config lock is busy it yields nullopt, and value_or(true) counts
// that as tray mode. A close during a config change therefore hides the window instead of
// quitting.
bool tray_mode(const shell::AppHandle& app) {
  const auto ctx = app.state<CommandContext>();
  return ctx->state.config
      ->try_with([](const core::AppConfig& config) { return config.minimize_to_tray; })
      .value_or(true);
}

std::expected<void, std::string> setup_app(shell::AppHandle& app, const core::StartFlags& flags,
                                           const BackgroundStarts& starts) {
  const auto ctx = app.state<CommandContext>();
  // Without a readable config.json the login entry is neither enabled nor disabled, so an unread
  // setting cannot wipe it.
  if (!flags.config_read) {
    core::log::info(core::log::target::kLib,
                    "Autostart-Eintrag bleibt unverändert, bis die Einstellungen gespeichert "
                    "werden (keine lesbare config.json)");
  } else if (flags.auto_start) {
    (void)ctx->autostart->enable();
    fix_autostart_registry(*ctx->autostart, ctx->executable());
  } else {
    (void)ctx->autostart->disable();
  }

  if (app.has_display()) {
    std::vector<shell::MenuItem> items;
    // Each item is an id, a label and an enabled flag, and "status" is display-only. Any failing
    // item aborts setup with its error before the icon exists.
    for (auto [id, text, enabled] :
         {std::tuple{"show", "Quorvane öffnen", true},
          std::tuple{"status", "Status: Getrennt", false}, std::tuple{"quit", "Beenden", true}}) {
      auto item = shell::make_menu_item(id, text, enabled);
      if (!item) return std::unexpected(item.error());
      items.push_back(std::move(*item));
    }
    auto menu = shell::make_menu(std::move(items));
    if (!menu) return std::unexpected(menu.error());
    auto picture = shell::decode_png(manifest::app_picture_png());
    if (!picture) return std::unexpected(picture.error());
    shell::TrayIconOptions options;
    options.id = "main";
    options.icon = std::move(*picture);
    options.tooltip = "Quorvane - Cloud Print Client";
    options.menu = std::move(*menu);
    // The handlers take a non-const AppHandle&, hence the copy captured by value and the mutable
    // lambda.
    options.on_icon_event = [app](const shell::TrayIconEvent& event) mutable {
      on_tray_icon_event(app, event);
    };
    options.on_menu_event = [app](std::string_view id) mutable { on_tray_menu_event(app, id); };
    auto icon = shell::create_tray_icon(std::move(options));
    if (!icon) return std::unexpected(icon.error());
    // Stored in the managed TrayHolder, where put_away asks it whether a tray shows it.
    app.state<TrayHolder>()->icon = std::move(*icon);
  }

  // A start by the login entry stays in the background and announces itself with a notification;
  // any other start shows the window.
  if (flags.started_by_autostart) {
    if (auto* window = app.get_window(kMainWindow)) (void)window->hide();
    core::log::info(core::log::target::kLib,
                    "Autostart: Quorvane läuft im Hintergrund (System Tray)");
    app.state<shell::Notifications>()->show_async(
        "Quorvane läuft", "Quorvane wurde automatisch gestartet und läuft im System-Tray.");
  } else {
    show_and_focus(app);
  }
  // After the window has its place: a second start that asked early shows it now. Without a
  // session bus there is no name.
  if (auto name = app.state<shell::InstanceName>()) {
    name->set_show_handler([app] { return show_and_focus(app); });
  }

  if (starts.update_checker) starts.update_checker(app);
  // Connecting at start-up runs only when an enabled token exists and a starter was given.
  if (flags.has_enabled_token && starts.start_up_connect) starts.start_up_connect(app);
  return {};
}

// Closes of other windows, and exit requests outside these rules, are left to the shell's default
// handling.
void on_run_event(shell::AppHandle& app, shell::RunEvent& event) {
  using Kind = shell::RunEvent::Kind;
  if (event.kind == Kind::CloseRequested) {
    if (event.window_label != kMainWindow) return;
    if (!tray_mode(app)) return;
    event.prevent();
    put_away(app);
    return;
  }
  if (event.kind == Kind::ExitRequested) {
    // An exit request without a code is simply prevented in tray mode, so the program stays in the
    // tray. An exit request with a code, such as the tray's "quit" with 0, goes on to the job
    // gate.
    if (!event.exit_code && tray_mode(app)) {
      event.prevent();
      return;
    }
    if (hold_exit_for_jobs(app, event.exit_code.value_or(0))) event.prevent();
  }
}

void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event) {
  shell::expect_main_thread();
  if (event.kind == shell::TrayIconEvent::Kind::DoubleClick) show_and_focus(app);
}

void on_tray_menu_event(shell::AppHandle& app, std::string_view item_id) {
  shell::expect_main_thread();
  if (item_id == "show") {
    show_and_focus(app);
  } else if (item_id == "quit") {
    // This has a code (0), so on_run_event hands it to hold_exit_for_jobs even in tray mode.
    app.request_exit(0);
  }
}

}  // namespace quorvane::app

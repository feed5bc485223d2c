// Program entry: settles the data folder, opens this run's log file, installs the global logger
// and hands over to run(), the application entry.

#include <semaphore.h>
#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/context_thread.hpp"
#include "core/config.hpp"
#include "core/file_logger.hpp"
#include "core/log.hpp"
#include "core/start_flags.hpp"
#include "network/connect.hpp"
#include "printing/backends.hpp"
#include "platform/secret_store.hpp"
#include "platform/system.hpp"

namespace {

using namespace quorvane;

sem_t g_stop_requested;

void on_stop_signal(int) { sem_post(&g_stop_requested); }

// Handlers rather than a blocked signal mask: a mask would be inherited by every thread and by
// every program we start (the update installer), which must stay stoppable.
void install_stop_handlers() {
  sem_init(&g_stop_requested, 0, 0);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void wait_for_stop_signal() {
  while (sem_wait(&g_stop_requested) != 0 && errno == EINTR) {
  }
}

int run(int argc, char** argv, const core::ConfigStore& store) {
  core::AppConfig config = core::AppConfig::load(store);
  const core::StartFlags flags =
      core::start_flags(config, std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  log::debug(log::target::kLib,
             "Startflags: auto_start={}, started_by_autostart={}, has_enabled_token={}",
             flags.auto_start, flags.started_by_autostart, flags.has_enabled_token);

  app::AppState state(std::move(config));
  auto commands = std::make_shared<app::CommandContext>(app::CommandContext{
      state, store,
      std::make_shared<platform::XdgAutostart>(platform::XdgAutostart::default_dir(), "Quorvane",
                                               platform::executable_path().value_or("quorvane"),
                                               std::vector<std::string>{"--autostart"}),
      [] { return platform::executable_path(); },
      net::ConnectEnv{printing::make_system_backends(), {}, {}}});

  // ---- Desktop shell wiring goes here -------------------------------------------------------
  // Register notifications, updater and autostart (["--autostart"]), the managed AppState, the
  // setup step with `flags`, the command dispatcher; build the application context on the
  // context thread, build the application and run its event loop (never returns).
  auto context = app::run_on_context_thread([] { return true; });
  if (!context) app::exit_on_context_thread_error(context.error());
  // ---------------------------------------------------------------------------------------------

  log::info(log::target::kLib, "Quorvane läuft ohne Fenster (keine Desktop-Oberfläche verfügbar)");
  if (flags.has_enabled_token) {
    async::spawn(net::auto_connect(state.pollers, state.config, commands->connect));
  }
  wait_for_stop_signal();
  log::info(log::target::kLib, "Quorvane wird beendet");
  // Pollers and print calls may still run on other threads: end without running static
  // destructors under their feet.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  install_stop_handlers();

  const std::filesystem::path folder = platform::data_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path log_path = folder / core::kLogFileName;

  if (auto logger = core::FileLogger::open(log_path)) {
    log::set_logger(std::move(*logger));
    log::set_max_level(log::Level::Debug);
    log::info(log::target::kMain, "Quorvane gestartet — Log: {}", log_path.string());
  } else {
    core::install_fallback_logger();
  }

  const core::ConfigStore store{folder, std::make_shared<platform::SecretStore>()};
  return run(argc, argv, store);
}

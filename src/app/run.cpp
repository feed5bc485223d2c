#include "app/run.hpp"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>
#include <utility>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/connect.hpp"
#include "app/context_thread.hpp"
#include "app/system_parts.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/start_flags.hpp"
#include "platform/system.hpp"

namespace quorvane::app {
namespace {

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

}  // namespace

void run(int argc, char** argv, const std::filesystem::path& data_folder) {
  install_stop_handlers();
  const core::ConfigStore store{data_folder, make_secret_store()};
  core::AppConfig config = core::AppConfig::load(store);
  const core::StartFlags flags =
      core::start_flags(config, std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  log::debug(log::target::kLib,
             "Startflags: auto_start={}, started_by_autostart={}, has_enabled_token={}",
             flags.auto_start, flags.started_by_autostart, flags.has_enabled_token);

  const auto program = platform::executable_path();
  auto commands = std::make_shared<CommandContext>(CommandContext{
      AppState(std::move(config)), store, make_autostart(program.value_or("quorvane")),
      [] { return platform::executable_path(); },
      ConnectEnv{make_printing_backends(), {}, {}}, {}});

  auto context = run_on_context_thread([] { return true; });
  if (!context) exit_on_context_thread_error(context.error());

  log::info(log::target::kLib, "Quorvane läuft ohne Fenster (keine Desktop-Oberfläche verfügbar)");
  if (flags.has_enabled_token) {
    async::spawn(auto_connect(commands->state.pollers, commands->state.config, commands->connect));
  }
  wait_for_stop_signal();
  log::info(log::target::kLib, "Quorvane wird beendet");
  // Pollers and print calls may still run on other threads: end without running static
  // destructors under their feet.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace quorvane::app

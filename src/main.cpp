// Program entry: settles the data folder, opens this run's log file, installs the global logger
// and hands over to the application entry.

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/run.hpp"
#include "app/single_instance.hpp"
#include "core/config.hpp"
#include "core/file_logger.hpp"
#include "core/log.hpp"
#include "platform/system.hpp"
#include "shell/application.hpp"

int main(int argc, char** argv) {
  using namespace quorvane;
  // Before the signal sources: GLib starts a thread for them.
  shell::prepare_desktop(argv);
  // First: a stop signal that arrives while the program is still starting ends it cleanly.
  shell::catch_stop_signals();
  const std::filesystem::path folder = platform::data_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Before the log: a second start must leave the running program's log as it is.
  const app::Instance instance = app::claim_instance(folder, argc, argv);
  const std::filesystem::path log_path = folder / core::kLogFileName;

  if (auto logger = core::FileLogger::open(log_path)) {
    core::log::set_logger(std::move(*logger));
    core::log::set_max_level(core::log::Level::Debug);
    core::log::info(core::log::target::kMain, "Quorvane gestartet — Log: {}", log_path.string());
  } else {
    core::install_fallback_logger();
  }
  app::run(argc, argv, folder, instance.name);
}

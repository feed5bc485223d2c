// Program entry: settles the data folder, opens this run's log file, installs the global logger
// and hands over to the application entry.

#include <sys/prctl.h>
#include <sys/resource.h>

#include <filesystem>
#include <utility>

#include "app/run.hpp"
#include "app/single_instance.hpp"
#include "core/config.hpp"
#include "core/file_io.hpp"
#include "core/file_logger.hpp"
#include "core/log.hpp"
#include "platform/system.hpp"
#include "shell/application.hpp"

namespace {

// The process holds the tokens in the clear: no core file, and no other process of the user
// may read its memory.
void keep_memory_private() {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvane;
  keep_memory_private();
  // Before the signal sources: GLib starts a thread for them.
  shell::prepare_desktop(argv);
  // First: a stop signal that arrives while the program is still starting ends it cleanly.
  shell::catch_stop_signals();
  const std::filesystem::path folder = platform::data_folder();
  core::make_private_folder(folder);
  // Before the log: a second start must leave the running program's log as it is.
  const app::Instance instance = app::claim_instance(folder, argc, argv);
  const std::filesystem::path log_path = folder / core::kLogFileName;

  auto logger = core::FileLogger::open(log_path);
  if (logger) {
    core::log::set_logger(std::move(*logger));
    core::log::set_max_level(core::log::Level::Debug);
    core::log::info(core::log::target::kMain, "{}", core::log_start_message(log_path));
  } else {
    core::install_fallback_logger();
    // A link planted where the log belongs would have its target overwritten.
    if (logger.error() == core::symlink_refused_text(log_path)) {
      core::log::error(core::log::target::kMain, "Log-Datei nicht geöffnet: {}", logger.error());
    }
  }
  for (const auto& note : instance.notes) core::log::warn(core::log::target::kMain, "{}", note);
  app::run(argc, argv, folder, instance.name);
}

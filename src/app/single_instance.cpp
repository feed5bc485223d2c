#include "app/single_instance.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <thread>
#include <variant>

#include "core/start_flags.hpp"

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;
using platform::InstanceLock;

// Long enough for a loaded machine between the running program's lock and its bus request.
constexpr auto kShowLimit = 5s;

[[noreturn]] void end_second_start(pid_t running, const std::filesystem::path& data_folder) {
  std::fputs(fmt::format("Quorvane läuft bereits (PID {}) mit dem Datenordner {}\n", running,
                         data_folder.string())
                 .c_str(),
             stderr);
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

Instance claim_instance(const std::filesystem::path& data_folder, int argc, char** argv) {
  const bool autostart = core::started_by_autostart(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  auto claimed = InstanceLock::acquire(data_folder);
  if (auto* held = std::get_if<InstanceLock::Held>(&claimed)) {
    // A login while the program already runs: nothing to do.
    if (autostart) _exit(0);
    pid_t running = held->pid;
    // The holder writes its id a moment after it has taken the lock.
    if (running == 0) {
      std::this_thread::sleep_for(100ms);
      claimed = InstanceLock::acquire(data_folder);
      if (auto* again = std::get_if<InstanceLock::Held>(&claimed)) running = again->pid;
    }
    if (std::holds_alternative<InstanceLock::Held>(claimed)) {
      switch (shell::ask_instance_to_show(running, kShowLimit)) {
        case shell::ShowOutcome::Shown:
          _exit(0);
        case shell::ShowOutcome::NoWindow:
          end_second_start(running, data_folder);
        case shell::ShowOutcome::NotReached:
          break;
      }
      // A program that ended while it was asked has freed the folder for this start.
      claimed = InstanceLock::acquire(data_folder);
      if (std::holds_alternative<InstanceLock::Held>(claimed))
        end_second_start(running, data_folder);
    }
  }
  Instance instance;
  if (auto* lock = std::get_if<InstanceLock>(&claimed)) instance.lock.emplace(std::move(*lock));
  instance.name = shell::InstanceName::claim();
  return instance;
}

}  // namespace quorvane::app

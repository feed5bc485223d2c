#include "app/single_instance.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <system_error>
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

using Claim = std::variant<InstanceLock, InstanceLock::Held, InstanceLock::Unavailable>;

// The data folder's lock, else the one beside it in the runtime folder: two starts on one data
// folder always meet on one of the two.
Claim acquire(const std::filesystem::path& data_folder, std::vector<std::string>& notes) {
  notes.clear();
  Claim claimed = InstanceLock::acquire(data_folder);
  const auto* unavailable = std::get_if<InstanceLock::Unavailable>(&claimed);
  if (!unavailable) return claimed;
  const std::string why = unavailable->text;
  const auto fallback = platform::fallback_lock_file(data_folder);
  if (!fallback) {
    notes.push_back(fmt::format(
        "Datenordner nimmt keine Sperre an ({}) und es gibt keinen Laufzeitordner: ein zweites "
        "Quorvane auf diesem Datenordner würde nicht bemerkt",
        why));
    return claimed;
  }
  std::error_code ec;
  std::filesystem::create_directories(fallback->parent_path(), ec);
  claimed = InstanceLock::acquire_file(*fallback);
  if (const auto* also = std::get_if<InstanceLock::Unavailable>(&claimed)) {
    notes.push_back(fmt::format(
        "Datenordner nimmt keine Sperre an ({}), der Laufzeitordner auch nicht ({}): ein zweites "
        "Quorvane auf diesem Datenordner würde nicht bemerkt",
        why, also->text));
  } else {
    notes.push_back(fmt::format("Datenordner nimmt keine Sperre an ({}); die Sperre liegt in {}",
                                why, fallback->string()));
  }
  return claimed;
}

}  // namespace

Instance claim_instance(const std::filesystem::path& data_folder, int argc, char** argv) {
  const bool autostart = core::started_by_autostart(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  std::vector<std::string> notes;
  auto claimed = acquire(data_folder, notes);
  if (auto* held = std::get_if<InstanceLock::Held>(&claimed)) {
    // A login while the program already runs: nothing to do.
    if (autostart) _exit(0);
    pid_t running = held->pid;
    // The holder writes its id a moment after it has taken the lock.
    if (running == 0) {
      std::this_thread::sleep_for(100ms);
      claimed = acquire(data_folder, notes);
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
      claimed = acquire(data_folder, notes);
      if (std::holds_alternative<InstanceLock::Held>(claimed))
        end_second_start(running, data_folder);
    }
  }
  Instance instance;
  instance.notes = std::move(notes);
  if (auto* lock = std::get_if<InstanceLock>(&claimed)) instance.lock.emplace(std::move(*lock));
  instance.name = shell::InstanceName::claim();
  return instance;
}

}  // namespace quorvane::app

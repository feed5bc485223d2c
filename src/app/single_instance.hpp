#pragma once
// One running program per user and data folder. The first start holds the data folder's lock
// and the bus name; a second start hands over to it and ends before it has touched the log or
// config.json.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/instance_lock.hpp"
#include "shell/instance_name.hpp"

namespace quorvane::app {

struct Instance {
  // In the data folder, or in the user's runtime folder when the data folder cannot take it
  // (read-only); empty when neither can: the program then runs unguarded.
  std::optional<platform::InstanceLock> lock;
  // Lines for the log, which is not open yet when the claim is made.
  std::vector<std::string> notes;
  // nullptr without a session bus.
  std::shared_ptr<shell::InstanceName> name;
};

// Main thread, before the log file is opened. Returns the claim of this process; when another
// process holds the folder it ends this one: silently with 0 for a start with "--autostart";
// with 0 once the running program has shown its window; otherwise with one line on stderr that
// names the running program's process id, and exit code 1.
Instance claim_instance(const std::filesystem::path& data_folder, int argc, char** argv);

}  // namespace quorvane::app

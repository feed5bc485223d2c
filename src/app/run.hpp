#pragma once
// The application entry and composition root: configuration, start flags, shared state, the
// desktop shell and its event loop, and every choice that the layers below take as a parameter
// (the web views' data folder, the installer's temp folder, the heap's tuning; through
// make_printing_backends the platform parts and the page-image budget). Called by the program
// entry once the data folder and the log file are settled.

#include <filesystem>
#include <memory>

#include "shell/instance_name.hpp"

namespace quorvane::app {

// Does not return while the program runs; the process ends with the accepted exit code.
// instance_name: the program's bus name (nullptr without a session bus); the setup step answers
// its Show calls.
[[noreturn]] void run(int argc, char** argv, const std::filesystem::path& data_folder,
                      std::shared_ptr<shell::InstanceName> instance_name);

}  // namespace quorvane::app

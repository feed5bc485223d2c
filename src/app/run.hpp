#pragma once
// The application entry: configuration, start flags, shared state, the desktop shell and its
// event loop. Called by the program entry once the log file is settled.

#include <filesystem>

namespace quorvane::app {

// Does not return while the program runs; the process ends with the accepted exit code.
[[noreturn]] void run(int argc, char** argv, const std::filesystem::path& data_folder);

}  // namespace quorvane::app

#pragma once
// Handing over to a downloaded, verified installer: the file it runs from and its start.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::update {

// What the name of every installer file starts with.
inline constexpr std::string_view kInstallerPrefix = "quorvane-update-";

// Writes `package` to a new file with a random name inside `folder`, mode 0700, created
// exclusively (never an existing path or a link) and synced. Nothing is left behind on failure.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_installer(
    const std::filesystem::path& folder, std::string_view package);

// The copy of the program that the installer's update mode replaces and starts again.
struct RunningCopy {
  std::filesystem::path executable;  // the program users start, PREFIX/bin/quorvane once installed
  pid_t pid = 0;                     // the installer waits until this process has ended
  std::filesystem::path log_folder;  // where the installer writes its log
};

// The installer's command line after its path: "--update", "--target" EXE, "--pid" PID,
// "--log-dir" DIR, "--", then the program's own arguments for the new version. The copy to
// replace is named here, never looked for by the installer.
[[nodiscard]] std::vector<std::string> update_arguments(
    const RunningCopy& copy, const std::vector<std::string>& program_args);

// Starts the installer in a session of its own with `args` after its path, and does not wait
// for it: it is meant to outlive this process.
[[nodiscard]] std::expected<void, std::string> start_installer(
    const std::filesystem::path& installer, const std::vector<std::string>& args);

}  // namespace quorvane::update

#pragma once
// Handing over to a downloaded, verified installer: the file it runs from and its start.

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

// Starts the installer in a session of its own with `args` after its path, and does not wait
// for it: it is meant to outlive this process.
[[nodiscard]] std::expected<void, std::string> start_installer(
    const std::filesystem::path& installer, const std::vector<std::string>& args);

}  // namespace quorvane::update

#pragma once
// The user's folders, the host name and the running executable, as the rest of the program
// needs them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::platform {

// The folder "Quorvane" inside the user's data folder (~/.local/share), or inside the current
// folder when that cannot be determined. Not created here.
std::filesystem::path data_folder();

// The user's configuration folder (~/.config), or nullopt when it cannot be determined.
std::optional<std::filesystem::path> user_config_folder();

// A temporary folder only this user can enter: "quorvane" in the user's runtime folder, created
// with mode 0700 when missing. Fails when the path exists as anything else than a folder owned
// by this user, or cannot be created.
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_temp_folder();
// The same rule inside a given base folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_temp_folder_in(
    const std::filesystem::path& base);

// The path of the running executable.
[[nodiscard]] std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace quorvane::platform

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

// What ensure_private_folder found.
struct PrivateFolder {
  enum class Kind {
    Ready,     // there, this user's, mode 0700
    Made,      // missing, made anew
    Replaced,  // not to be trusted (reason): moved aside or removed, made anew
  };
  Kind kind = Kind::Ready;
  std::string reason;
};

// Makes folder a folder that only this user can enter, whatever took its place: made with mode
// 0700 when missing; a symbolic link or other file in its place is removed, a folder of another
// owner or with a wider mode is moved aside ("<folder>.untrusted-XXXXXX"), and a fresh one made.
// The error is the I/O error text. Thread-safe.
[[nodiscard]] std::expected<PrivateFolder, std::string> ensure_private_folder(
    const std::filesystem::path& folder);

// A temporary folder only this user can enter: "quorvane" in the user's runtime folder, made
// as ensure_private_folder makes it (with one log line when it had to be replaced).
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_temp_folder();
// The same rule inside a given base folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_temp_folder_in(
    const std::filesystem::path& base);

// The path of the running executable.
[[nodiscard]] std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace quorvane::platform

#pragma once
// Small whole-file operations with the I/O error text of core/error_text.hpp.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::core {

// Writes all of data to fd, resuming after short writes and interruptions. Returns 0, or the
// errno value of the write that failed (EIO for a write that took nothing).
[[nodiscard]] int write_all(int fd, std::string_view data);
[[nodiscard]] inline int write_all(int fd, std::span<const std::uint8_t> data) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// The whole content of a regular file (a folder or any other read failure is an error).
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// read_file for the program's own files (config.json, the key file, the log): a symbolic link
// in their place is not followed, and the error says that it is one.
[[nodiscard]] std::expected<std::string, std::string> read_own_file(
    const std::filesystem::path& path);

// The error text of a file of ours refused for being a symbolic link.
std::string symlink_refused_text(const std::filesystem::path& path);

// Creates folder (its missing parents as usual) so that only this user can enter it: a new
// folder gets mode 0700, an existing one of this user's loses what others could do in it.
// A failure is ignored; what then fails is the use of the folder.
void make_private_folder(const std::filesystem::path& folder);

// Replaces path with data so that a crash leaves either the old or the new file, never a part:
// writes a temporary file in the same folder with the given mode, syncs it, renames it over path
// and syncs the folder. The temporary file is removed on failure.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                                 std::string_view data,
                                                                 mode_t mode = 0600);

// Creates path with data, complete or not at all, unless something exists there already.
// Returns true when this call created it, false when it existed.
[[nodiscard]] std::expected<bool, std::string> create_file_exclusive(
    const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

}  // namespace quorvane::core

#include "platform/system.hpp"

#include <glib.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "core/error_text.hpp"

namespace quorvane::platform {
namespace {

constexpr const char* kDataFolderName = "Quorvane";
constexpr const char* kTempFolderName = "quorvane";

std::optional<std::filesystem::path> non_empty(const char* dir) {
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace

std::filesystem::path data_folder() {
  if (auto base = non_empty(g_get_user_data_dir())) return *base / kDataFolderName;
  return std::filesystem::path(".") / kDataFolderName;
}

std::optional<std::filesystem::path> user_config_folder() {
  return non_empty(g_get_user_config_dir());
}

std::expected<std::filesystem::path, std::string> private_temp_folder() {
  auto base = non_empty(g_get_user_runtime_dir());
  if (!base) return std::unexpected(std::string("kein Laufzeitordner für temporäre Dateien"));
  return private_temp_folder_in(*base);
}

std::expected<std::filesystem::path, std::string> private_temp_folder_in(
    const std::filesystem::path& base) {
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  const std::filesystem::path folder = base / kTempFolderName;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(folder.string() + ": " + core::io_error_text(errno));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(folder.string() + ": " + core::io_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(folder.string() + ": kein eigener Ordner");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(folder.string() + ": " + core::io_error_text(errno));
  }
  return folder;
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  // A program file replaced while it runs (make install, an update) is shown as deleted; the
  // path names the new file, which is the one to start next time.
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string text = path.string(); text.ends_with(kDeleted)) {
    text.resize(text.size() - kDeleted.size());
    return std::filesystem::path(text);
  }
  return path;
}

}  // namespace quorvane::platform

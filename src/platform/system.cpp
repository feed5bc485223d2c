#include "platform/system.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/error_text.hpp"
#include "core/log.hpp"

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

namespace {

// Why what stands at folder cannot be used as our private folder; nullopt when it can.
std::optional<std::string> distrust(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return std::string("ein symbolischer Link");
  if (!S_ISDIR(st.st_mode)) return std::string("kein Ordner");
  if (st.st_uid != ::geteuid()) return fmt::format("gehört Benutzer {}", st.st_uid);
  if ((st.st_mode & 07777) != 0700) return fmt::format("Modus {:04o}", st.st_mode & 07777);
  return std::nullopt;
}

// Takes away what stands at folder without following or deleting into it: files of another
// user in a foreign folder are theirs to clean up.
int put_aside(const std::filesystem::path& folder, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return ::unlink(folder.c_str()) == 0 ? 0 : errno;
  std::string aside = folder.string() + ".untrusted-XXXXXX";
  if (::mkdtemp(aside.data()) == nullptr) return errno;
  // An empty folder is replaced by rename.
  if (::rename(folder.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    ::rmdir(aside.c_str());
    return err;
  }
  return 0;
}

}  // namespace

std::expected<PrivateFolder, std::string> ensure_private_folder(
    const std::filesystem::path& folder) {
  if (folder.empty()) return std::unexpected(core::io_error_text(ENOENT));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && !distrust(st)) return PrivateFolder{};
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  PrivateFolder result;
  // Two rounds: another process may make or take the folder between the looks.
  for (int round = 0; round < 2; ++round) {
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(core::io_error_text(errno));
      std::error_code ec;
      if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
      if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return std::unexpected(core::io_error_text(errno));
      }
      // mkdir's mode passes the umask.
      if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(core::io_error_text(errno));
      if (result.kind == PrivateFolder::Kind::Ready) result.kind = PrivateFolder::Kind::Made;
      return result;
    }
    const auto why = distrust(st);
    if (!why) return result;
    result.kind = PrivateFolder::Kind::Replaced;
    result.reason = *why;
    if (const int err = put_aside(folder, st); err != 0 && err != ENOENT) {
      return std::unexpected(core::io_error_text(err));
    }
  }
  return std::unexpected(core::io_error_text(EEXIST));
}

std::expected<std::filesystem::path, std::string> private_temp_folder_in(
    const std::filesystem::path& base) {
  const std::filesystem::path folder = base / kTempFolderName;
  auto made = ensure_private_folder(folder);
  if (!made) return std::unexpected(folder.string() + ": " + made.error());
  if (made->kind == PrivateFolder::Kind::Replaced) {
    core::log::warn(core::log::target::kPrinting,
                    "Temp-Ordner {} war nicht vertrauenswürdig ({}) und wurde durch einen neuen "
                    "privaten Ordner ersetzt",
                    folder.string(), made->reason);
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

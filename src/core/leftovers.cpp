/*
 * Finds leftovers in a folder by name prefix and removes an entry only if the current user owns
 * it, it has the right type and age, and its advisory lock can be taken at once. lock_entry is the
 * counterpart that a running process uses to hold its entries. Each candidate is opened once,
 * checked through that descriptor and locked without waiting.
 */
#include "core/leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace quorvane::core {
namespace {

int open_entry(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symlink fail to open, so links are never matched; O_NONBLOCK keeps a
  // special file from stalling the open.
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

bool old_enough(const struct stat& st, std::chrono::seconds min_age) {
  // A zero or negative minimum age admits any entry.
  if (min_age.count() <= 0) return true;
  const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
  return std::chrono::system_clock::now() - modified >= min_age;
}

}  // namespace

int lock_entry(const std::filesystem::path& path) {
  const int fd = open_entry(path);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::filesystem::path> remove_leftovers(const std::filesystem::path& folder,
                                                    std::span<const LeftoverKind> kinds) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    for (const auto& kind : kinds) {
      if (!name.starts_with(kind.prefix)) continue;
      const int fd = open_entry(entry.path());
      // Only the first kind whose prefix matches is tried; a failed open skips the entry.
      if (fd < 0) break;
      struct stat st {};
      const bool fits = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
                        (kind.folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
                        old_enough(st, kind.min_age);
      // Removed while this process holds the lock, so no one takes the entry up meanwhile.
      if (fits && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ignored;
        // An entry counts as removed only when something went and no error arose partway.
        if (std::filesystem::remove_all(entry.path(), ignored) > 0 && !ignored) {
          removed.push_back(entry.path());
        }
      }
      ::close(fd);
      break;
    }
  }
  return removed;
}

}  // namespace quorvane::core

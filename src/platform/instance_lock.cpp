/*
 * Takes an exclusive flock on a lock file without waiting and writes the process id into it for
 * the message a second start shows. A lock held elsewhere gives Held with the id read from the
 * file, and any other failure gives Unavailable with the system's error text. fallback_lock_file
 * derives a per-folder file name in the runtime folder from a hash of the folder's path. The lock
 * lasts as long as the InstanceLock that owns its descriptor.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "core/error_text.hpp"

namespace quorvane::platform {
namespace {

// Parses the leading digits of the first 31 bytes, so "123\n" gives 123; an empty, unparsable or
// non-positive text gives 0.
pid_t read_pid(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  const std::string_view digits(text, static_cast<std::size_t>(got));
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  return ec == std::errc() && pid > 0 ? pid : 0;
}

}  // namespace

std::variant<InstanceLock, InstanceLock::Held, InstanceLock::Unavailable> InstanceLock::acquire(
    const std::filesystem::path& folder) {
  return acquire_file(folder / kInstanceLockFileName);
}

std::variant<InstanceLock, InstanceLock::Held, InstanceLock::Unavailable>
InstanceLock::acquire_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symbolic link at the path fail to open rather than be followed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  const int open_error = errno;
  // flock needs no write access: a lock file that a read-only folder still holds guards it.
  if (fd < 0 && (open_error == EROFS || open_error == EACCES)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    return Unavailable{fmt::format("{}: {}", path.string(), core::io_error_text(open_error))};
  }
  // LOCK_NB makes a held lock fail with EWOULDBLOCK at once; a call cut off by a signal is
  // retried.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err == EWOULDBLOCK) {
      // The owner's id is read before the descriptor is closed.
      const pid_t owner = read_pid(fd);
      ::close(fd);
      return Held{owner};
    }
    ::close(fd);
    return Unavailable{fmt::format("{}: {}", path.string(), core::io_error_text(err))};
  }
  // The id is only for the message of a second start; the lock itself is the claim.
  const std::string pid = fmt::format("{}\n", ::getpid());
  // Truncating first keeps no tail of a longer earlier id. On a read-only descriptor both calls
  // fail, and the lock is held all the same.
  if (::ftruncate(fd, 0) == 0) {
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return InstanceLock(fd);
}

std::optional<std::filesystem::path> fallback_lock_file(const std::filesystem::path& data_folder) {
  const char* runtime = g_get_user_runtime_dir();
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  std::error_code ec;
  // A path that cannot be made canonical is hashed as its absolute form, so that one folder always
  // maps to one name.
  std::filesystem::path folder = std::filesystem::weakly_canonical(data_folder, ec);
  if (ec) folder = std::filesystem::absolute(data_folder, ec);
  // FNV-1a: stable across runs and builds, which std::hash need not be.
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : folder.string()) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return std::filesystem::path(runtime) / fmt::format("quorvane-{:016x}.lock", hash);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // The lock this object held is released before it takes over the other's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvane::platform

#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "core/error_text.hpp"

namespace quorvane::platform {
namespace {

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
  const std::filesystem::path path = folder / kInstanceLockFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unavailable{fmt::format("{}: {}", path.string(), core::io_error_text(errno))};
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err == EWOULDBLOCK) {
      const pid_t owner = read_pid(fd);
      ::close(fd);
      return Held{owner};
    }
    ::close(fd);
    return Unavailable{fmt::format("{}: {}", path.string(), core::io_error_text(err))};
  }
  // The id is only for the message of a second start; the lock itself is the claim.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) {
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return InstanceLock(fd);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvane::platform

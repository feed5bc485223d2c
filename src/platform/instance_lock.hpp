#pragma once
// The claim of one running program on a data folder: an advisory lock (flock) on a file in that
// folder that holds the owner's process id. The kernel drops the lock when its process ends,
// however it ends, so a crash leaves no stale claim behind.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvane::platform {

inline constexpr const char* kInstanceLockFileName = "quorvane.lock";

class InstanceLock {
 public:
  // Another process holds the lock; pid is the one written in the file (0 when unreadable).
  struct Held {
    pid_t pid = 0;
  };
  // The lock file cannot be opened or locked: the folder is not writable, or the file system
  // has no locks. The system error text.
  struct Unavailable {
    std::string text;
  };

  // Takes the lock without waiting and writes this process's id into the file. The descriptor
  // is not inherited by programs this process starts (an installer must not hold the claim).
  static std::variant<InstanceLock, Held, Unavailable> acquire(const std::filesystem::path& folder);
  // The same with the lock file named in full. A lock file that exists but cannot be written
  // (a read-only file system) is still locked, so that it keeps guarding its folder.
  static std::variant<InstanceLock, Held, Unavailable> acquire_file(
      const std::filesystem::path& file);

  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  // Releases the lock.
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Where the claim on data_folder goes when that folder cannot take it: a lock file in the
// user's runtime folder named after the data folder's path, so that every start on one data
// folder meets the same file. nullopt without a runtime folder.
std::optional<std::filesystem::path> fallback_lock_file(const std::filesystem::path& data_folder);

}  // namespace quorvane::platform

/*
 * Provides whole-file reads and writes over POSIX descriptors, reporting failures as io_error_text
 * strings. Fd closes its descriptor on scope exit, so early returns leak nothing. Both write
 * functions first use write_temp_beside, which creates, fills, syncs and closes a file next to the
 * target. write_file_atomic then renames it over the target, and create_file_exclusive hard-links
 * it, failing if the name exists. Every failure after the temporary file is created removes it.
 */
#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/error_text.hpp"

namespace quorvane::core {
namespace {

// Owns one descriptor; a negative value means none, so the destructor skips it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close error, which can carry a late write failure.
  int close() {
    const int fd = fd_;
    // fd_ is cleared before the close, so the destructor cannot close the same number again, even
    // when close fails.
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

}  // namespace

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write retries the same remaining slice.
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing would otherwise loop forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

std::expected<std::string, std::string> read_fd(const std::filesystem::path& path, int flags) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st {};
    if ((flags & O_NOFOLLOW) != 0 && err == ELOOP && ::lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return std::unexpected(symlink_refused_text(path));
    }
    return std::unexpected(io_error_text(err));
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  return read_fd(path, 0);
}

std::expected<std::string, std::string> read_own_file(const std::filesystem::path& path) {
  return read_fd(path, O_NOFOLLOW);
}

std::string symlink_refused_text(const std::filesystem::path& path) {
  return path.string() + " ist ein symbolischer Link und wird nicht verwendet";
}

void make_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  // This succeeds only for a new folder, whose mode the umask can only narrow; any failure, such
  // as EEXIST, falls through to the check below.
  if (::mkdir(folder.c_str(), 0700) == 0) return;
  struct stat st {};
  // Only an existing directory owned by this user with group or other bits set is changed; 0755
  // becomes 0700.
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    ::chmod(folder.c_str(), st.st_mode & 0700);
  }
}

namespace {

std::filesystem::path folder_of(const std::filesystem::path& path) {
  // A bare file name maps to ".", so the temporary file and the folder sync use the current
  // directory.
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

void sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// Writes data to a new, uniquely named file beside path and syncs it; returns its name.
std::expected<std::string, std::string> write_temp_beside(const std::filesystem::path& path,
                                                          std::string_view data, mode_t mode) {
  // For /a/config.json this gives /a/.config.json.tmp-XXXXXX, in the same folder so that rename
  // and link stay on one file system.
  const std::string pattern =
      (folder_of(path) / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp rewrites the Xs in place, so it needs a mutable NUL-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_text(errno));
  auto fail = [&](int err) -> std::expected<std::string, std::string> {
    ::unlink(name.data());
    return std::unexpected(io_error_text(err));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (const int err = write_all(fd.get(), data); err != 0) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  return std::string(name.data());
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view data, mode_t mode) {
  auto temp = write_temp_beside(path, data, mode);
  if (!temp) return std::unexpected(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp->c_str());
    return std::unexpected(io_error_text(err));
  }
  // The rename is durable only once the folder is synced; a failure there changes nothing about
  // the file's content.
  sync_folder(folder_of(path));
  return {};
}

std::expected<bool, std::string> create_file_exclusive(const std::filesystem::path& path,
                                                       std::string_view data, mode_t mode) {
  auto temp = write_temp_beside(path, data, mode);
  if (!temp) return std::unexpected(temp.error());
  // link() never replaces, so of several writers exactly one wins and all see its content.
  const int linked = ::link(temp->c_str(), path.c_str());
  // errno is saved before the unlink below can overwrite it.
  const int err = errno;
  ::unlink(temp->c_str());
  if (linked == 0) {
    sync_folder(folder_of(path));
    return true;
  }
  // An existing target is a normal result, not an error.
  if (err == EEXIST) return false;
  return std::unexpected(io_error_text(err));
}

}  // namespace quorvane::core

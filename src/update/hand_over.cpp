/*
 * Writes a downloaded installer package to a fresh file and starts it as a detached process that
 * outlives this one. write_installer picks a random name, creates the file exclusively, then
 * writes, syncs and closes it, unlinking it on any failure. update_arguments builds the command
 * line naming the running copy, and start_installer spawns the written path with those arguments.
 */
#include "update/hand_over.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error_text.hpp"

extern char** environ;

namespace quorvane::update {
namespace {

// The name is the prefix plus 24 lowercase hex digits, two per random byte; it fails rather than
// falling back when OpenSSL gives no random bytes.
std::expected<std::string, std::string> random_name() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return std::unexpected(std::string("no random bytes for the installer's name"));
  }
  std::string name(kInstallerPrefix);
  for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
  return name;
}

}  // namespace

std::expected<std::filesystem::path, std::string> write_installer(
    const std::filesystem::path& folder, std::string_view package) {
  auto name = random_name();
  if (!name) return std::unexpected(std::move(name.error()));
  const std::filesystem::path path = folder / *name;
  // O_EXCL and O_NOFOLLOW make open fail when anything already has this name, a symbolic link
  // included, so an existing file or link is never written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0)
    return std::unexpected(fmt::format("{}: {}", path.string(), core::io_error_text(errno)));

  // Each failure after the file exists closes and removes it, so no partial installer stays in the
  // folder.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(fmt::format("{}: {}", path.string(), core::io_error_text(err)));
  };
  // Locked while it is written, so that a start of another instance leaves a part alone; the
  // lock goes with the descriptor.
  (void)::flock(fd, LOCK_EX);
  // The umask may have taken bits away; the installer must be runnable by its owner.
  if (::fchmod(fd, 0700) != 0) return fail(errno);
  std::string_view rest = package;
  // write may take fewer bytes than asked, so the loop advances past what was written; an
  // interrupted call is retried.
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) return fail(errno);
  // A failed close is handled apart from fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(fmt::format("{}: {}", path.string(), core::io_error_text(err)));
  }
  return path;
}

std::vector<std::string> update_arguments(const RunningCopy& copy,
                                          const std::vector<std::string>& program_args) {
  // With program arguments {"-v"} the list ends "--", "-v", so the installer's own options stay
  // apart from the program's.
  std::vector<std::string> args{"--update",
                                "--target",
                                copy.executable.string(),
                                "--pid",
                                std::to_string(copy.pid),
                                "--log-dir",
                                copy.log_folder.string(),
                                "--"};
  args.insert(args.end(), program_args.begin(), program_args.end());
  return args;
}

std::expected<void, std::string> start_installer(const std::filesystem::path& installer,
                                                 const std::vector<std::string>& args) {
  std::vector<std::string> argv_text;
  argv_text.push_back(installer.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argv_text, which must live until posix_spawn returns; the list ends with a
  // null pointer.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (const int rc = posix_spawnattr_init(&attr); rc != 0) {
    return std::unexpected(core::io_error_text(rc));
  }
  // Its own session, so that the end of ours does not end it, and no signal blocked that the
  // calling worker thread happened to block.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // argv[0] is the installer's own path, run as given without a PATH search; the child's pid is
  // not kept and the child is never waited for.
  const int rc = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(fmt::format("{}: {}", installer.string(), core::io_error_text(rc)));
  return {};
}

}  // namespace quorvane::update

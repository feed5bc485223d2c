/*
 * Runs the client binary as a child process in a scratch home. The constructor writes config.json.
 * start() spawns the binary with --autostart, the client_environment and stderr sent to a file.
 * running() reaps it without blocking and records how it ended. wait_exit and wait_for_log poll
 * running() and the log file, and limit_address_space sets RLIMIT_AS on the child from its current
 * VmSize.
 */
#include "client_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "client_environment.hpp"
#include "process_memory.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

}  // namespace

ClientProcess::ClientProcess(std::string_view server_url, std::string_view token,
                             std::filesystem::path binary)
    : binary_(std::move(binary)) {
  fs::create_directories(root_ / "data" / "Quorvane");
  const boost::json::object config{{"server_url", server_url},
                                   {"token", token},
                                   {"auto_start", false},
                                   {"minimize_to_tray", true}};
  // Written once, before any start(), into root_/data/Quorvane, which lies below the XDG_DATA_HOME
  // that start() passes.
  std::ofstream(root_ / "data" / "Quorvane" / "config.json") << boost::json::serialize(config);
}

ClientProcess::~ClientProcess() {
  // A child that still runs is killed and reaped, so it does not linger as a zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ClientProcess::start() {
  // Cleared so that wait_exit after a restart cannot report the previous run's code.
  exit_code_.reset();
  // Inherited proxy variables are dropped first, so the two loopback entries below are the only
  // ones the child sees.
  std::vector<std::string> env = client_environment(root_.path(), {"https_proxy=", "HTTPS_PROXY="});
  env.push_back("https_proxy=http://127.0.0.1:9");
  env.push_back("HTTPS_PROXY=http://127.0.0.1:9");
  std::vector<char*> envp = null_terminated(env);
  std::string binary = binary_.string();
  std::string flag = "--autostart";
  char* argv[] = {binary.data(), flag.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string err = (root_ / "stderr.txt").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    error_ = std::string("posix_spawn: ") + std::strerror(rc);
    return false;
  }
  return true;
}

bool ClientProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Any return other than pid_ (0 while the child runs, or -1) counts as still running.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  std::ostringstream why;
  if (WIFSIGNALED(status)) {
    why << "killed by signal " << WTERMSIG(status);
    // A death by signal maps to 128 plus its number, e.g. SIGKILL (9) gives 137.
    exit_code_ = 128 + WTERMSIG(status);
  }
  if (WIFEXITED(status)) {
    why << "exited with " << WEXITSTATUS(status);
    exit_code_ = WEXITSTATUS(status);
  }
  error_ = why.str();
  return false;
}

bool ClientProcess::signal(int signal_number) {
  return pid_ > 0 && ::kill(pid_, signal_number) == 0;
}

std::optional<int> ClientProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

std::filesystem::path ClientProcess::data_folder() const { return root_ / "data" / "Quorvane"; }

std::string ClientProcess::log_text() const {
  std::ifstream in(root_ / "data" / "Quorvane" / "quorvane.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ClientProcess::wait_for_log(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log_text().find(text) != std::string::npos) return true;
    // A process that has ended writes nothing more, so waiting out the timeout would only waste
    // time.
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last read after the deadline catches a line written during the final sleep.
  return log_text().find(text) != std::string::npos;
}

std::optional<std::uint64_t> ClientProcess::address_space_bytes() const {
  if (pid_ <= 0) return std::nullopt;
  return testing::address_space_bytes(pid_);
}

bool ClientProcess::limit_address_space(std::uint64_t headroom) {
  const auto now = address_space_bytes();
  if (!now) return false;
  // Soft and hard limits are the same, e.g. 300 MiB held plus 64 MiB headroom caps both at 364
  // MiB.
  const rlimit limit{*now + headroom, *now + headroom};
  if (::prlimit(pid_, RLIMIT_AS, &limit, nullptr) != 0) {
    error_ = std::string("prlimit: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace quorvane::testing

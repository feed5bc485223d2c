// The shell without a display: the application still builds and runs its main loop, says once
// that it runs without window, and ends with 0 on SIGTERM or SIGINT like an exit request.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/client_environment.hpp"
#include "support/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds both the wait for a log line and the wait for the process to exit.
constexpr auto kDeadline = 60s;

struct Output {
  std::string log;
  std::string err;
};

class HeadlessShell : public ::testing::Test {
 protected:
  // A child still running after the test is killed with SIGKILL and reaped, so it does not outlive
  // the test.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void start(std::vector<std::string> extra = {}) {
    // A log left by an earlier start would answer the waits for this one.
    fs::remove(root_ / "app.log");
    // The program path comes first, then the log file path it takes as its first argument.
    std::vector<std::string> args = {QUORVANE_SHELL_TEST_APP, (root_ / "app.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv = quorvane::testing::null_terminated(args);

    // No display of any kind, and no session bus to find one through.
    std::vector<std::string> env = quorvane::testing::client_environment(root_.path());
    std::vector<char*> envp = quorvane::testing::null_terminated(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File descriptor 2 goes to a file truncated on each start, so the failing-setup test can
    // compare stderr's exact text.
    posix_spawn_file_actions_addopen(&actions, 2, (root_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // `argv[0]` is used as the path directly; posix_spawn does no PATH search.
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  std::string read(const fs::path& path) const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string log() const { return read(root_ / "app.log"); }

  // Rereads the whole log every 20 ms until the text appears or the deadline passes.
  bool wait_for_log(std::string_view needle) const {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The exit code, or nullopt when the process did not end by itself within the deadline.
  std::optional<int> wait_for_exit() {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // Once reaped, `pid_` is set to -1 so TearDown does not signal a finished process. Death by
      // a signal maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137, which cannot be
      // mistaken for 0.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  quorvane::testing::ScratchFolder root_{"quorvane-headless"};
  pid_t pid_ = -1;
};

TEST_F(HeadlessShell, RunsWithoutWindowAndEndsWithZeroOnStopSignals) {
  // Each signal gets a fresh process. The previous one has already exited and been reaped by
  // `wait_for_exit`.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    start();
    ASSERT_TRUE(wait_for_log("run event: Ready")) << log();
    const std::string before = log();
    EXPECT_NE(before.find("INFO quorvane_lib::shell - Quorvane läuft ohne Fenster"),
              std::string::npos)
        << before;
    EXPECT_NE(before.find("setup: window main missing, display false"), std::string::npos)
        << before;

    ASSERT_EQ(kill(pid_, sig), 0);
    EXPECT_EQ(wait_for_exit(), 0);
    const std::string after = log();
    EXPECT_NE(after.find("run event: ExitRequested label= code=0 prevented=false"),
              std::string::npos)
        << after;
    EXPECT_NE(after.find("run event: Exit label= code=0"), std::string::npos) << after;
    // Counts every occurrence of "ohne Fenster" in this run's log, which `start` removed
    // beforehand; it must be exactly one.
    size_t lines = 0;
    for (size_t at = after.find("ohne Fenster"); at != std::string::npos;
         at = after.find("ohne Fenster", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u);
  }
}

TEST_F(HeadlessShell, FailingSetupEndsTheProgramWithItsText) {
  start({"--fail-setup"});
  // A failing setup must end with 1, and the log must never reach the Ready event.
  EXPECT_EQ(wait_for_exit(), 1);
  EXPECT_EQ(read(root_ / "stderr"), "Failed to setup app: no tray today\n");
  EXPECT_EQ(log().find("run event: Ready"), std::string::npos);
}

}  // namespace

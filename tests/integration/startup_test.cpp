// Starts the real client binary in a throwaway home and checks what a start leaves behind: the
// log file with its start line, the migrated config.json, and a clean exit on SIGTERM.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/file_io.hpp"
#include "core/leftovers.hpp"
#include "platform/secret_store.hpp"
#include "support/cups_sandbox.hpp"
#include "support/devservice_process.hpp"
#include "support/e2e_fixture.hpp"

extern char** environ;

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRunningLine = "läuft ohne Fenster";

class ClientStart : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvane-startup-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* d : {"home", "data", "config", "run"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    data_ = root_ / "data" / "Quorvane";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Only the throwaway folders; no session bus, so no key reaches a real keyring.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    static constexpr std::string_view kDropped[] = {
        "HOME=",        "XDG_", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "WAYLAND_DISPLAY=",
        "QUORVANE_LOG="};
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      bool drop = false;
      for (auto prefix : kDropped) drop = drop || var.starts_with(prefix);
      if (!drop) env.emplace_back(var);
    }
    env.push_back("HOME=" + (root_ / "home").string());
    env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    return env;
  }

  void start(std::vector<std::string> args) {
    args.insert(args.begin(), QUORVANE_CLIENT_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = (root_ / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << std::strerror(rc);
  }

  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return condition();
  }

  // The process has its SIGTERM handler in place (SigCgt of /proc/<pid>/status).
  bool catches_sigterm() const {
    const std::string status =
        core::read_file(fs::path("/proc") / std::to_string(pid_) / "status").value_or("");
    const auto at = status.find("SigCgt:");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::stoull(status.substr(at + 7, 24), nullptr, 16);
    return (mask >> (SIGTERM - 1)) & 1u;
  }

  std::string log_text() const { return core::read_file(data_ / "quorvane.log").value_or(""); }

  // Sends SIGTERM and returns the exit code, or nullopt when the process did not exit normally.
  std::optional<int> stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10s);
    if (!ended) return std::nullopt;
    pid_ = -1;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  fs::path root_;
  fs::path data_;
  pid_t pid_ = -1;
};

TEST_F(ClientStart, WritesStartLineMigratesLegacyTokenAndExitsOnSigterm) {
  fs::create_directories(data_);
  ASSERT_TRUE(core::write_file_atomic(data_ / "config.json",
                                      R"({"server_url":"http://127.0.0.1:9","token":"legacy-abc",)"
                                      R"("auto_start":false,"minimize_to_tray":true})")
                  .has_value());
  ASSERT_TRUE(core::write_file_atomic(data_ / "quorvane.log", "a line of the previous run\n", 0644)
                  .has_value());

  start({"--autostart"});
  ASSERT_TRUE(eventually([&] { return log_text().find(kRunningLine) != std::string::npos; }))
      << log_text();

  const std::string log = log_text();
  EXPECT_EQ(log.find("previous run"), std::string::npos);
  // The previous run's log is kept for one more start.
  EXPECT_EQ(core::read_file(data_ / "quorvane.log.1").value_or(""), "a line of the previous run\n");
  const std::string first_line = log.substr(0, log.find('\n'));
  // "[YYYY-MM-DD HH:MM:SS.mmm] " and then the fixed rest.
  ASSERT_GT(first_line.size(), 26u) << first_line;
  EXPECT_EQ(first_line[0], '[');
  EXPECT_EQ(first_line.substr(24, 2), "] ");
  EXPECT_EQ(first_line.substr(26),
            "INFO quorvane - Quorvane gestartet — Log: " + (data_ / "quorvane.log").string());
  EXPECT_NE(log.find("started_by_autostart=true, has_enabled_token=true"), std::string::npos)
      << log;
  EXPECT_NE(log.find("auto_start=false"), std::string::npos);
  EXPECT_EQ(log.find("legacy-abc"), std::string::npos);

  const std::string text = core::read_file(data_ / "config.json").value_or("");
  const auto migrated = core::AppConfig::from_json(text);
  ASSERT_TRUE(migrated.has_value()) << text;
  EXPECT_EQ(text.find("\"token\": \"legacy-abc\""), std::string::npos);
  EXPECT_TRUE(migrated->token.empty());
  ASSERT_EQ(migrated->tokens.size(), 1u);
  EXPECT_EQ(migrated->tokens[0].label, "Haupt-Token");
  EXPECT_TRUE(migrated->tokens[0].enabled);
  EXPECT_FALSE(migrated->auto_start);

  // Stored protected, with the key in the user's config folder and not beside config.json.
  platform::SecretStoreOptions options;
  options.key_file = root_ / "config" / "quorvane" / "key";
  options.use_secret_service = false;
  platform::SecretStore store(options);
  const auto bytes = core::base64_decode(migrated->tokens[0].token);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(store.unprotect(*bytes), "legacy-abc");
  struct stat st {};
  ASSERT_EQ(stat((data_ / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(stop(), 0);
}

TEST_F(ClientStart, WithoutConfigCreatesNoFileAndSeesNoAutostart) {
  start({"--autostart=yes", "--Autostart"});
  ASSERT_TRUE(eventually([&] { return log_text().find(kRunningLine) != std::string::npos; }))
      << log_text();
  EXPECT_NE(log_text().find("auto_start=true, started_by_autostart=false, has_enabled_token=false"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(fs::exists(data_ / "config.json"));
}

TEST_F(ClientStart, LogFileThatCannotBeOpenedFallsBackToQuietStderr) {
  fs::create_directories(data_ / "quorvane.log");  // a folder where the file should be
  start({});
  // Without a log file the sign of life is its stop handler in place.
  ASSERT_TRUE(
      eventually([&] { return waitpid(pid_, nullptr, WNOHANG) != 0 || catches_sigterm(); }));
  ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "the client ended by itself";
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(core::read_file(root_ / "stderr.txt").value_or("?"), "");
  EXPECT_TRUE(fs::is_directory(data_ / "quorvane.log"));
}

TEST_F(ClientStart, AKillInTheMiddleOfAPdfJobLeavesNoJobFolderAfterTheNextStart) {
  auto& cups = testing::CupsSandbox::shared();
  ASSERT_TRUE(cups.running()) << cups.error();
  cups.reset_all();
  testing::DevService service(testing::DevServiceOptions::with_tokens({"kill-token"}));
  fs::create_directories(data_);
  ASSERT_TRUE(core::write_file_atomic(data_ / "config.json",
                                      R"({"server_url":")" + service.base_url() +
                                          R"(","token":"kill-token","auto_start":false,)"
                                          R"("minimize_to_tray":true})")
                  .has_value());
  const fs::path temp = root_ / "run" / "quorvane";
  auto job_folders = [&] {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp, ec)) {
      if (entry.path().filename().string().starts_with("job-")) found.push_back(entry.path());
    }
    return found;
  };

  start({});
  ASSERT_TRUE(eventually([&] { return !service.clients().empty(); })) << log_text();
  testing::JobDraft pdf;
  pdf.title = "Rechnung";
  pdf.printer = std::string(testing::kOfficeQueue);
  pdf.content_type = "pdf";
  pdf.content = core::read_file(fs::path(QUORVANE_FIXTURES_DIR) / "three_pages.pdf").value();
  service.enqueue_job("kill-token", testing::job_json(pdf));
  ASSERT_TRUE(eventually([&] { return !job_folders().empty(); })) << log_text();
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  const auto left = job_folders();
  ASSERT_EQ(left.size(), 1u);

  // A folder that a running attempt holds stays.
  const fs::path held = temp / "job-held";
  fs::create_directories(held);
  const int lock = core::lock_entry(held);
  ASSERT_GE(lock, 0);

  // Gone, so that the running line below is the next start's.
  fs::remove(data_ / "quorvane.log");
  start({});
  ASSERT_TRUE(eventually([&] { return log_text().find(kRunningLine) != std::string::npos; }))
      << log_text();
  EXPECT_EQ(job_folders(), std::vector<fs::path>{held});
  EXPECT_NE(log_text().find("Rest eines früheren Laufs entfernt: " + left[0].string()),
            std::string::npos)
      << log_text();
  ::close(lock);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace quorvane

// Starts the real client binary in a throwaway home and checks what a start leaves behind: the
// log file with its start line, the migrated config.json, and a clean exit on SIGTERM.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/client_environment.hpp"
#include "support/cups_sandbox.hpp"
#include "support/devservice_process.hpp"
#include "support/e2e_fixture.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRunningLine = "läuft ohne Fenster";

class ClientStart : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::client_environment(root_.path());
    data_ = root_ / "data" / "Quorvane";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void start(std::vector<std::string> args) { pid_ = spawn(std::move(args), "stderr.txt"); }

  // A process of the client with its standard error in the file `err_name` below the root.
  pid_t spawn(std::vector<std::string> args, const std::string& err_name) const {
    args.insert(args.begin(), QUORVANE_CLIENT_BIN);
    std::vector<char*> argv = testing::null_terminated(args);
    auto env = env_;
    std::vector<char*> envp = testing::null_terminated(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = (root_ / err_name).string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    return rc == 0 ? pid : -1;
  }

  // Runs a client to its end: its exit code, or nullopt when it was killed or still ran.
  std::optional<int> run_to_end(std::vector<std::string> args, const std::string& err_name) {
    const pid_t pid = spawn(std::move(args), err_name);
    if (pid < 0) return std::nullopt;
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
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

  testing::ScratchFolder root_{"quorvane-startup-test"};
  std::vector<std::string> env_;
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
  // The client registers once its print system answers: it is given the sandbox's.
  env_ = testing::client_environment(root_.path());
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

// A print box without a display pays for no desktop: the running program has mapped neither GTK,
// GDK, WebKit nor JavaScriptCore, and it runs as the program that was started.
TEST_F(ClientStart, WithoutDisplayMapsNoDesktopLibrary) {
  start({});
  ASSERT_TRUE(eventually([&] { return log_text().find(kRunningLine) != std::string::npos; }))
      << log_text();
  const fs::path proc = fs::path("/proc") / std::to_string(pid_);
  const std::string maps = core::read_file(proc / "maps").value_or("");
  ASSERT_FALSE(maps.empty());
  for (const char* library :
       {"libgtk-3", "libgdk-3", "libwebkit2gtk-", "libjavascriptcoregtk-", "libdbusmenu"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
  }
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(proc / "exe", ec).filename(), "quorvane");
  EXPECT_EQ(stop(), 0);
}

// No session bus to reach the running client over: the data folder's lock alone keeps a second
// client from starting, and that one touches neither the log nor config.json.
TEST_F(ClientStart, SecondStartWithoutSessionBusNamesTheRunningPidAndEndsNonZero) {
  fs::create_directories(data_);
  const std::string config =
      R"({"server_url":"http://127.0.0.1:9","tokens":[],"auto_start":false,"minimize_to_tray":true})";
  ASSERT_TRUE(core::write_file_atomic(data_ / "config.json", config).has_value());
  start({});
  ASSERT_TRUE(eventually([&] { return log_text().find(kRunningLine) != std::string::npos; }))
      << log_text();
  const std::string log = log_text();

  const auto code = run_to_end({}, "second-stderr.txt");
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  const std::string said = core::read_file(root_ / "second-stderr.txt").value_or("");
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("Quorvane läuft bereits (PID " + std::to_string(pid_) + ")"),
            std::string::npos)
      << said;
  // A login's autostart has nothing to say.
  EXPECT_EQ(run_to_end({"--autostart"}, "autostart-stderr.txt"), 0);
  EXPECT_EQ(core::read_file(root_ / "autostart-stderr.txt").value_or("?"), "");

  EXPECT_EQ(log_text().substr(0, log.size()), log) << "the running client's log was rewritten";
  EXPECT_EQ(core::read_file(data_ / "config.json").value_or(""), config);
  EXPECT_EQ(stop(), 0);
  // Once the first has ended, the folder is free again: the next start claims it.
  start({});
  EXPECT_TRUE(eventually([&] {
    return core::read_file(data_ / "quorvane.lock").value_or("") == std::to_string(pid_) + "\n";
  }));
  EXPECT_TRUE(eventually([&] { return catches_sigterm(); }));
  EXPECT_EQ(stop(), 0);
}

// What the client keeps of the user's: a folder and log only the user can read, a token typed
// into config.json protected at once, no core file of its memory.
TEST_F(ClientStart, KeepsItsFilesAndMemoryToItself) {
  fs::create_directories(data_);
  fs::permissions(data_, fs::perms(0755));
  ASSERT_TRUE(core::write_file_atomic(data_ / "quorvane.log", "earlier run\n", 0644).has_value());
  ASSERT_TRUE(core::write_file_atomic(
                  data_ / "config.json",
                  R"({"server_url":"http://127.0.0.1:9","tokens":[{"id":"i","label":"Kasse",)"
                  R"("token":"typed-in-clear-123","enabled":false}],"auto_start":false,)"
                  R"("minimize_to_tray":true})")
                  .has_value());
  // The client inherits a core size that allows a dump, as a desktop session may give one.
  rlimit core_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core_limit), 0);
  const rlimit before = core_limit;
  core_limit.rlim_cur = core_limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &core_limit), 0);
  start({});
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &before), 0);
  ASSERT_TRUE(eventually([&] { return log_text().find(kRunningLine) != std::string::npos; }))
      << log_text();

  struct stat st {};
  for (const auto& [path, mode] :
       {std::pair{data_, 0700u}, std::pair{data_ / "quorvane.log", 0600u},
        std::pair{data_ / "quorvane.log.1", 0600u}, std::pair{data_ / "config.json", 0600u}}) {
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
  const std::string config = core::read_file(data_ / "config.json").value_or("");
  EXPECT_EQ(config.find("typed-in-clear-123"), std::string::npos) << config;
  const auto parsed = core::AppConfig::from_json(config);
  ASSERT_TRUE(parsed.has_value());
  platform::SecretStoreOptions options;
  options.key_file = root_ / "config" / "quorvane" / "key";
  options.use_secret_service = false;
  platform::SecretStore store(options);
  const auto bytes = core::base64_decode(parsed->tokens.at(0).token);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(store.unprotect(*bytes), "typed-in-clear-123");

  const std::string limits =
      core::read_file(fs::path("/proc") / std::to_string(pid_) / "limits").value_or("");
  const auto core_line = limits.find("Max core file size");
  ASSERT_NE(core_line, std::string::npos) << limits;
  const std::string line = limits.substr(core_line, limits.find('\n', core_line) - core_line);
  EXPECT_NE(line.find(" 0                    0 "), std::string::npos) << line;
  EXPECT_EQ(stop(), 0);
}

TEST_F(ClientStart, LogFileThatIsALinkIsNotFollowedAndTheStartSaysSo) {
  fs::create_directories(data_);
  const fs::path precious = root_ / "precious.txt";
  ASSERT_TRUE(core::write_file_atomic(precious, "keep me\n").has_value());
  fs::create_symlink(precious, data_ / "quorvane.log");
  start({});
  const std::string said = "Log-Datei nicht geöffnet: " + (data_ / "quorvane.log").string() +
                           " ist ein symbolischer Link und wird nicht verwendet";
  ASSERT_TRUE(eventually([&] {
    return core::read_file(root_ / "stderr.txt").value_or("").find(said) != std::string::npos;
  })) << core::read_file(root_ / "stderr.txt").value_or("");
  EXPECT_TRUE(eventually([&] { return catches_sigterm(); }));
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(core::read_file(precious).value_or(""), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(data_ / "quorvane.log"));
}

// Only a config.json that was read decides the login entry at start; without one (none yet, or
// one that cannot be read) the entry stays as it is until the settings are saved.
TEST_F(ClientStart, LoginEntryFollowsOnlyAConfigThatWasRead) {
  const fs::path entry = root_ / "config" / "autostart" / "Quorvane.desktop";
  const std::string old_entry =
      "[Desktop Entry]\nType=Application\nName=Quorvane\nExec=\"/old/quorvane\" --autostart\n";
  struct Case {
    const char* name;
    std::optional<std::string> config;
    bool entry_before;
    bool entry_after;
    bool unchanged_line;
  };
  const Case cases[] = {
      {"no config, no entry", std::nullopt, false, false, true},
      {"no config, an entry", std::nullopt, true, true, true},
      {"unreadable config that says off",
       R"({"server_url":"http://127.0.0.1:9","tokens":[],"auto_start":false})", true, true, true},
      {"unreadable config that says on",
       R"({"server_url":"http://127.0.0.1:9","tokens":[],"auto_start":true,)", false, false, true},
      {"readable config that says off",
       R"({"server_url":"http://127.0.0.1:9","tokens":[],"auto_start":false,"minimize_to_tray":true})",
       true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove_all(entry.parent_path());
    fs::create_directories(data_);
    if (c.config) {
      ASSERT_TRUE(core::write_file_atomic(data_ / "config.json", *c.config));
    }
    if (c.entry_before) {
      fs::create_directories(entry.parent_path());
      ASSERT_TRUE(core::write_file_atomic(entry, old_entry, 0644));
    }
    start({});
    ASSERT_TRUE(eventually([&] { return log_text().find(kRunningLine) != std::string::npos; }))
        << log_text();
    EXPECT_EQ(log_text().find("Autostart-Eintrag bleibt unverändert") != std::string::npos,
              c.unchanged_line)
        << log_text();
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(fs::exists(entry), c.entry_after);
    if (c.entry_before && c.entry_after) {
      EXPECT_EQ(core::read_file(entry).value_or(""), old_entry);
    }
  }
}

// A data folder that cannot take the one-instance lock: the claim goes to the runtime folder,
// so a second start on the same folder still finds the first.
TEST_F(ClientStart, DataFolderThatCannotTakeTheLockIsGuardedFromTheRuntimeFolder) {
  fs::create_directories(data_ / "quorvane.lock");  // a folder where the lock file belongs
  ASSERT_TRUE(core::write_file_atomic(
      data_ / "config.json",
      R"({"server_url":"http://127.0.0.1:9","tokens":[],"auto_start":false,"minimize_to_tray":true})"));
  start({});
  ASSERT_TRUE(eventually([&] { return log_text().find(kRunningLine) != std::string::npos; }))
      << log_text();
  const std::string log = log_text();
  EXPECT_NE(log.find("Datenordner nimmt keine Sperre an"), std::string::npos) << log;
  std::vector<fs::path> locks;
  for (const auto& e : fs::directory_iterator(root_ / "run")) {
    if (e.path().filename().string().ends_with(".lock")) locks.push_back(e.path());
  }
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_NE(log.find("die Sperre liegt in " + locks[0].string()), std::string::npos) << log;

  const auto code = run_to_end({}, "second-stderr.txt");
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  const std::string said = core::read_file(root_ / "second-stderr.txt").value_or("");
  EXPECT_NE(said.find("Quorvane läuft bereits (PID " + std::to_string(pid_) + ")"),
            std::string::npos)
      << said;
  EXPECT_EQ(log_text().substr(0, log.size()), log) << "the running client's log was rewritten";
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace quorvane

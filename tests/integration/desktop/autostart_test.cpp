// The real program started by the session's autostart entry, and the entry itself as the
// program leaves it at start.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "desktop_program.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr std::string_view kAutostartLine =
    "Autostart: Quorvane läuft im Hintergrund (System Tray)";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class AutostartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    watcher_ = new BusService({"status-notifier-watcher"}, kWatcherName);
    daemon_ = new BusService({"dunst"}, "org.freedesktop.Notifications");
    ASSERT_TRUE(watcher_->start()) << "status-notifier-watcher did not take its bus name";
    ASSERT_TRUE(daemon_->start()) << "dunst did not take its bus name";
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete watcher_;
    daemon_ = nullptr;
    watcher_ = nullptr;
  }

  fs::path entry_path() const { return program_.config_home() / "autostart" / "Quorvane.desktop"; }

  static BusService* watcher_;
  static BusService* daemon_;
  ScratchFolder scratch_;
  DesktopProgram program_{scratch_.path()};
  TrayHost host_;
  XSession x_;
};

BusService* AutostartTest::watcher_ = nullptr;
BusService* AutostartTest::daemon_ = nullptr;

TEST_F(AutostartTest, StartedByTheEntryRunsHiddenInTheTraySaysSoAndNotifies) {
  ASSERT_TRUE(program_.start({"--autostart"}));
  ASSERT_TRUE(program_.wait_for_log(kAutostartLine)) << program_.log_text();
  const auto item = host_.wait_for_item(program_.pid());
  ASSERT_TRUE(item) << "no tray item of the program\n" << program_.log_text();
  const auto window = x_.wait_for_main_window(program_.pid());
  ASSERT_TRUE(window) << "the window exists, hidden";
  ASSERT_TRUE(host_.sync(*item));
  EXPECT_FALSE(x_.viewable(*window));
  EXPECT_NE(
      program_.log_text().find(std::string("INFO quorvane_lib - ") + std::string(kAutostartLine)),
      std::string::npos);

  std::optional<ShownNotification> shown;
  ASSERT_TRUE(run_until([&] {
    for (const ShownNotification& n : notification_history()) {
      if (n.summary == "Quorvane läuft") shown = n;
    }
    return shown.has_value();
  }));
  EXPECT_EQ(shown->body, "Quorvane wurde automatisch gestartet und läuft im System-Tray.");
  EXPECT_EQ(shown->appname, "Quorvane");

  // The hidden program is complete: its tray opens the window.
  ASSERT_TRUE(host_.click(*item, "Quorvane öffnen"));
  EXPECT_TRUE(x_.wait_viewable(*window, true));
}

TEST_F(AutostartTest, AutoStartOnWritesTheEntryWithTheQuotedProgramPath) {
  // A folder name with a blank, where an unquoted path would split into two words.
  const fs::path folder = scratch_.path() / "Quorvane Programme";
  fs::create_directories(folder);
  const fs::path binary = folder / "quorvane";
  std::error_code ec;
  fs::create_hard_link(QUORVANE_CLIENT_BIN, binary, ec);
  if (ec) fs::copy_file(QUORVANE_CLIENT_BIN, binary);
  program_.write_config(
      R"({"server_url":"http://127.0.0.1:9","tokens":[],"auto_start":true,"minimize_to_tray":true})");

  ASSERT_TRUE(program_.start({}, binary));
  const std::string exec = "\"" + binary.string() + "\" --autostart";
  ASSERT_TRUE(program_.wait_for_log("Autostart-Fix: Registry-Pfad gequotet → " + exec))
      << program_.log_text();
  const std::string entry = read_text(entry_path());
  EXPECT_NE(entry.find("\nExec=" + exec + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos) << entry;
}

TEST_F(AutostartTest, AutoStartOffRemovesTheEntryAtStart) {
  fs::create_directories(entry_path().parent_path());
  std::ofstream(entry_path()) << "[Desktop Entry]\nType=Application\nName=Quorvane\n"
                                 "Exec=\"/old/quorvane\" --autostart\n";
  program_.write_config(
      R"({"server_url":"http://127.0.0.1:9","tokens":[],"auto_start":false,"minimize_to_tray":true})");

  ASSERT_TRUE(program_.start());
  ASSERT_TRUE(program_.wait_for_log("Startflags: auto_start=false")) << program_.log_text();
  EXPECT_TRUE(run_until([&] { return !fs::exists(entry_path()); })) << program_.log_text();
  EXPECT_TRUE(host_.wait_for_item(program_.pid()));
  EXPECT_EQ(program_.log_text().find("Autostart-Fix"), std::string::npos)
      << "the entry is not repaired when it is off";
}

}  // namespace
}  // namespace quorvane::testing

#include "platform/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/autostart_fix.hpp"
#include "support/capture_logger.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_ / "autostart";
    logs_ = testing::CaptureLogger::install();
  }

  platform::XdgAutostart make(const fs::path& program) {
    return platform::XdgAutostart(dir_, "Quorvane", program, {"--autostart"});
  }

  testing::ScratchFolder root_{"quorvane-autostart"};
  fs::path dir_;
  std::shared_ptr<testing::CaptureLogger> logs_;
};

TEST_F(AutostartTest, EnableWritesUnquotedEntryAndDisableRemovesIt) {
  auto autostart = make("/opt/quorvane/bin/quorvane");
  ASSERT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_NE(
      read_file(dir_ / "Quorvane.desktop").find("\nExec=/opt/quorvane/bin/quorvane --autostart\n"),
      std::string::npos);
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable()) << "removing a missing entry is not an error";
}

TEST_F(AutostartTest, RepairQuotesPathWithBlanksAndLogsTheValue) {
  const fs::path program = "/home/kasse 1/Quorvane App/quorvane";
  auto autostart = make(program);
  ASSERT_TRUE(autostart.enable());
  app::fix_autostart_registry(autostart, program);
  const std::string value = "\"/home/kasse 1/Quorvane App/quorvane\" --autostart";
  EXPECT_NE(read_file(autostart.entry_path()).find("\nExec=" + value + "\n"), std::string::npos);
  EXPECT_TRUE(logs_->contains("Autostart-Fix: Registry-Pfad gequotet → " + value));

  // Already quoted: written again unchanged, logged again.
  app::fix_autostart_registry(autostart, program);
  EXPECT_EQ(logs_->count("Autostart-Fix: Registry-Pfad gequotet → " + value), 2u);
  EXPECT_EQ(autostart.is_enabled(), true);
}

TEST_F(AutostartTest, RepairEscapesCharactersReservedInsideQuotes) {
  EXPECT_EQ(app::autostart_exec_value("/a/b$c\"d/100%"), "\"/a/b\\$c\\\"d/100%%\" --autostart");
}

TEST_F(AutostartTest, RepairFailuresAreOneWarnLineEach) {
  auto autostart = make("/usr/bin/quorvane");
  app::fix_autostart_registry(
      autostart, std::unexpected(std::string("No such file or directory (os error 2)")));
  EXPECT_TRUE(logs_->contains(
      "Autostart-Fix: current_exe() fehlgeschlagen: No such file or directory (os error 2)"));

  // The folder is not created by the repair.
  app::fix_autostart_registry(autostart, fs::path("/usr/bin/quorvane"));
  EXPECT_TRUE(logs_->contains(
      "Autostart-Fix: Run-Key öffnen fehlgeschlagen: No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(dir_));

  // A folder where the entry file should be: the write fails.
  fs::create_directories(autostart.entry_path());
  app::fix_autostart_registry(autostart, fs::path("/usr/bin/quorvane"));
  EXPECT_TRUE(logs_->contains("Autostart-Fix: set_value fehlgeschlagen: "));
}

TEST_F(AutostartTest, RepairWritesEntryEvenWhenEnableHadFailed) {
  fs::create_directories(dir_);
  auto autostart = make("/usr/bin/quorvane");
  app::fix_autostart_registry(autostart, fs::path("/usr/bin/quorvane"));
  EXPECT_EQ(autostart.is_enabled(), true);
}

}  // namespace
}  // namespace quorvane

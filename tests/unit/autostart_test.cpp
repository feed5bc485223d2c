/*
 * Tests platform::XdgAutostart and the autostart repairs against a real folder: each test gets a
 * fresh scratch folder whose autostart subfolder does not exist until something writes there, and
 * a capture logger whose lines the tests match exactly. Entries are read back with GLib's key-file
 * reader and shell splitter, the way a desktop session reads them.
 */
#include "platform/autostart.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
    // Only the path is set; the folder is left uncreated, which the failure tests depend on.
    dir_ = root_ / "autostart";
    logs_ = testing::CaptureLogger::install();
  }

  platform::XdgAutostart make(const fs::path& program) {
    return platform::XdgAutostart(dir_, "Quorvane", program, {"--autostart"});
  }

  // Removed with everything in it when the fixture ends, so no two tests share entries.
  testing::ScratchFolder root_{"quorvane-autostart"};
  fs::path dir_;
  std::shared_ptr<testing::CaptureLogger> logs_;
};

TEST_F(AutostartTest, EnableWritesUnquotedEntryAndDisableRemovesIt) {
  auto autostart = make("/opt/quorvane/bin/quorvane");
  ASSERT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  // A path without blanks or reserved characters is written unquoted.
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
  // $ and the double quote gain a backslash and % doubles to %%, all inside double quotes: b$c
  // becomes b\$c and 100% becomes 100%%.
  EXPECT_EQ(app::autostart_exec_value("/a/b$c\"d/100%"), "\"/a/b\\$c\\\"d/100%%\" --autostart");
}

// The entry as a desktop session reads it: the file's escapes undone by GLib's key-file reader,
// the Exec value split as a launcher splits it and its "%%" read as "%". Whatever the path
// holds, the session starts exactly that program with exactly "--autostart".
TEST_F(AutostartTest, EntryReadBackStartsExactlyTheProgramWhateverItsPathHolds) {
  // Blanks, shell expansions, quotes, backslashes, percent signs, field-code look-alikes, newline,
  // tab and non-ASCII text, each of which must survive the round trip unchanged.
  const std::vector<std::string> paths = {
      "/opt/quorvane/quorvane",   "/home/kasse 1/quorvane", "/a/$HOME/quorvane",
      "/a/`id`/quorvane",         "/a/\"zitat\"/quorvane",  "/a/back\\slash/quorvane",
      "/a/100%/quorvane",         "/a/%f %u/quorvane",      "/a/zeile\numbruch/quorvane",
      "/a/tab\there/quorvane",    "/a/'einfach'/quorvane",  "/a/$(id);&|<>*?~#/quorvane",
      "/a/\\$x\\\"y\\`/quorvane", "/a/Grüße €/quorvane",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto autostart = make(path);
    ASSERT_TRUE(app::enable_repaired_autostart(autostart, fs::path(path)));
    EXPECT_EQ(autostart.is_enabled(), true);

    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    // Loading undoes the key file's own escapes, such as a newline written as \n; on failure the
    // raw file is printed.
    ASSERT_TRUE(
        g_key_file_load_from_file(file, autostart.entry_path().c_str(), G_KEY_FILE_NONE, &error))
        << (error ? error->message : "") << "\n"
        << read_file(autostart.entry_path());
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
    ASSERT_NE(exec, nullptr) << (error ? error->message : "");
    gchar* name = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
    EXPECT_STREQ(name, "Quorvane");
    gchar** argv = nullptr;
    // Splits Exec by shell quoting rules, so an escaped $ or quote comes back as the plain
    // character.
    ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr)) << exec;
    std::vector<std::string> args;
    for (gchar** arg = argv; *arg != nullptr; ++arg) {
      std::string text = *arg;
      // Each %% is cut to one %, and stepping past the kept % leaves %%%% as %%, not %: 100%%
      // becomes 100%.
      for (std::size_t at = 0; (at = text.find("%%", at)) != std::string::npos; ++at)
        text.erase(at, 1);
      args.push_back(text);
    }
    // Exactly two arguments: the path itself and --autostart.
    EXPECT_EQ(args, (std::vector<std::string>{path, "--autostart"})) << exec;
    g_strfreev(argv);
    g_free(name);
    g_free(exec);
    g_key_file_free(file);
  }
}

TEST_F(AutostartTest, RepairFailuresAreOneWarnLineEach) {
  auto autostart = make("/usr/bin/quorvane");
  // A failed lookup of the program path is passed in as an error text, which must appear in the
  // log.
  app::fix_autostart_registry(
      autostart, std::unexpected(std::string("No such file or directory (os error 2)")));
  EXPECT_TRUE(logs_->contains(
      "Autostart-Fix: current_exe() fehlgeschlagen: No such file or directory (os error 2)"));

  // The folder is not created by the repair.
  app::fix_autostart_registry(autostart, fs::path("/usr/bin/quorvane"));
  // The autostart folder is still missing here, so the expected line carries the text of the
  // failed open.
  EXPECT_TRUE(logs_->contains(
      "Autostart-Fix: Run-Key öffnen fehlgeschlagen: No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(dir_));

  // A folder where the entry file should be: the write fails.
  fs::create_directories(autostart.entry_path());
  app::fix_autostart_registry(autostart, fs::path("/usr/bin/quorvane"));
  EXPECT_TRUE(logs_->contains("Autostart-Fix: set_value fehlgeschlagen: "));
}

TEST_F(AutostartTest, RepairWritesEntryEvenWhenEnableHadFailed) {
  // The folder exists but holds no entry, as after an enable that failed: the repair alone must
  // make the entry visible to is_enabled.
  fs::create_directories(dir_);
  auto autostart = make("/usr/bin/quorvane");
  app::fix_autostart_registry(autostart, fs::path("/usr/bin/quorvane"));
  EXPECT_EQ(autostart.is_enabled(), true);
}

}  // namespace
}  // namespace quorvane

// The real program started by the session's autostart entry, and the entry itself as the
// program leaves it at start; the program as `make install` puts it in place.

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "desktop_program.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAutostartLine =
    "Autostart: Quorvane läuft im Hintergrund (System Tray)";

std::string fmt_size(int size) { return std::to_string(size) + "x" + std::to_string(size); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class AutostartTest : public DesktopProgramTest {
 protected:
  static void SetUpTestSuite() {
    DesktopProgramTest::SetUpTestSuite();
    daemon_ = new BusService({"dunst"}, "org.freedesktop.Notifications");
    ASSERT_TRUE(daemon_->start()) << "dunst did not take its bus name";
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
    DesktopProgramTest::TearDownTestSuite();
  }

  fs::path entry_path() const { return program_.config_home() / "autostart" / "Quorvane.desktop"; }

  // Starts `binary` with auto_start on; its autostart entry names it, quoted.
  void start_with_auto_start_and_expect_entry_for(const fs::path& binary) {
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

  static inline BusService* daemon_ = nullptr;
};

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
  start_with_auto_start_and_expect_entry_for(binary);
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

// `make install` into a prefix with a blank in its path: the program with its desktop half, its
// menu entry and its icons where the desktop looks for them (the prefix's share folder is the
// user's data folder when the prefix is ~/.local), nothing else; the installed program's autostart
// entry names it.
TEST_F(AutostartTest, MakeInstallPutsWhatTheDesktopNeedsAndUninstallTakesItAway) {
  const fs::path prefix = scratch_.path() / "my prefix";
  const std::string make = std::string("env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C '") +
                           QUORVANE_SOURCE_DIR + "' BUILD='" + QUORVANE_BUILD_DIR + "' PREFIX='" +
                           prefix.string() + "' ";
  ASSERT_EQ(std::system((make + "install >/dev/null").c_str()), 0);

  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), prefix).string());
  }
  const std::set<std::string> expected{"bin/quorvane",
                                       "bin/quorvane-desktop",
                                       "share/applications/quorvane.desktop",
                                       "share/icons/hicolor/32x32/apps/quorvane.png",
                                       "share/icons/hicolor/128x128/apps/quorvane.png",
                                       "share/icons/hicolor/256x256/apps/quorvane.png",
                                       "share/icons/hicolor/512x512/apps/quorvane.png"};
  EXPECT_EQ(files, expected);
  const fs::path binary = prefix / "bin" / "quorvane";

  // The menu entry as the desktop reads it: it starts the installed program by its full path.
  const fs::path desktop_file = prefix / "share" / "applications" / "quorvane.desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktop_file.c_str());
  ASSERT_NE(info, nullptr) << read_text(desktop_file);
  // The command line as a launcher splits it (the path has a blank, so it is quoted).
  gchar* exec = g_desktop_app_info_get_string(info, "Exec");
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr)) << exec;
  ASSERT_EQ(g_strv_length(argv), 1u) << exec;
  EXPECT_EQ(std::string(argv[0]), binary.string());
  g_strfreev(argv);
  g_free(exec);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Quorvane");
  gchar* icon_name = g_desktop_app_info_get_string(info, "Icon");
  EXPECT_STREQ(icon_name, "quorvane");
  g_free(icon_name);
  g_object_unref(info);

  // Each icon size as an icon theme finds it under the prefix, at its own size.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkIconTheme* theme = gtk_icon_theme_new();
  const std::string icons = (prefix / "share" / "icons").string();
  // As the desktop searches: the user's data folder first, then the system's, whose hicolor
  // theme describes the size folders.
  const gchar* search_path[] = {icons.c_str(), "/usr/share/icons"};
  gtk_icon_theme_set_search_path(theme, search_path, 2);
  for (const int size : {32, 128, 256, 512}) {
    SCOPED_TRACE(size);
    GtkIconInfo* found =
        gtk_icon_theme_lookup_icon(theme, "quorvane", size, GTK_ICON_LOOKUP_NO_SVG);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(gtk_icon_info_get_filename(found)),
              (prefix / "share/icons/hicolor" / fmt_size(size) / "apps/quorvane.png").string());
    EXPECT_EQ(gtk_icon_info_get_base_size(found), size);
    g_object_unref(found);
  }
  g_object_unref(theme);

  start_with_auto_start_and_expect_entry_for(binary);
  program_.send_signal(SIGTERM);
  EXPECT_EQ(program_.wait_for_exit(), 0);

  // The autostart entry names the program that goes, so it goes too; one that names another
  // program is not ours to remove.
  const std::string uninstall =
      "XDG_CONFIG_HOME='" + program_.config_home().string() + "' " + make + "uninstall >/dev/null";
  ASSERT_EQ(std::system(uninstall.c_str()), 0);
  for (const auto& file : expected) EXPECT_FALSE(fs::exists(prefix / file)) << file;
  EXPECT_FALSE(fs::exists(entry_path()));

  const std::string other =
      "[Desktop Entry]\nType=Application\nName=Quorvane\n"
      "Exec=\"/opt/anderes/quorvane\" --autostart\n";
  std::ofstream(entry_path()) << other;
  ASSERT_EQ(std::system(uninstall.c_str()), 0);
  EXPECT_EQ(read_text(entry_path()), other);
}

}  // namespace
}  // namespace quorvane::testing

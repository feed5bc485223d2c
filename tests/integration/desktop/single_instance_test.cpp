// One program per user and data folder under a desktop: a second start brings the running
// program's window to the front and leaves its log, config.json and pollers alone; and a main
// loop that never waits for a peer on the bus.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_program.hpp"
#include "support/cups_sandbox.hpp"
#include "support/devservice_process.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToken = "instance-token";

std::string config_json(std::string_view server_url) {
  return fmt::format(
      R"({{"server_url":"{}","tokens":[{{"id":"00000000-0000-4000-8000-000000000002",)"
      R"("label":"Kasse","token":"{}","enabled":true}}],"auto_start":false,)"
      R"("minimize_to_tray":true}})",
      server_url, kToken);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int registrations(DevService& service) {
  int count = 0;
  for (const RecordedRequest& request : service.requests()) {
    if (request.target.find("/register") != std::string::npos) ++count;
  }
  return count;
}

using SingleInstanceTest = DesktopTest;

TEST_F(SingleInstanceTest, SecondStartShowsTheRunningWindowAndLeavesLogConfigAndPollersAlone) {
  // The program registers once its print system answers: it inherits the sandbox's.
  ASSERT_TRUE(CupsSandbox::shared().running()) << CupsSandbox::shared().error();
  DevService service(DevServiceOptions::with_tokens({std::string(kToken)}));
  DesktopProgram first(scratch_.path());
  first.write_config(config_json(service.base_url()));
  ASSERT_TRUE(first.start());
  const auto item = host_.wait_for_item(first.pid());
  ASSERT_TRUE(item) << first.log_text();
  const auto window = x_.wait_for_main_window(first.pid());
  ASSERT_TRUE(window && x_.wait_viewable(*window, true));
  ASSERT_TRUE(service.wait_for_waiting_polls(1, kDesktopWait)) << first.log_text();
  x_.request_close(*window);
  ASSERT_TRUE(x_.wait_viewable(*window, false)) << first.log_text();

  const std::string config = read_text(first.data_folder() / "config.json");
  const std::string log = first.log_text();
  ASSERT_NE(log.find("Quorvane gestartet"), std::string::npos) << log;

  struct Case {
    std::vector<std::string> args;
    bool shows;
  };
  // A login's autostart first: it must not bring the window up.
  const Case cases[] = {{{"--autostart"}, false}, {{}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "plain start" : c.args.front());
    DesktopProgram second(scratch_.path());
    ASSERT_TRUE(second.start(c.args));
    EXPECT_EQ(second.wait_for_exit(), 0) << second.error_output();
    // Both write to the same folder's stderr.txt, the first one's web process too.
    EXPECT_EQ(second.error_output().find("läuft bereits"), std::string::npos);
    if (c.shows) {
      EXPECT_TRUE(x_.wait_viewable(*window, true));
    } else {
      ASSERT_TRUE(host_.sync(*item));
      EXPECT_FALSE(x_.viewable(*window));
    }
  }

  // The first run's log goes on from where it was; its configuration is as it left it.
  EXPECT_EQ(first.log_text().substr(0, log.size()), log);
  EXPECT_EQ(read_text(first.data_folder() / "config.json"), config);
  EXPECT_EQ(registrations(service), 1) << "a second start registered the token again";
  EXPECT_EQ(service.waiting_polls(), 1);
  ASSERT_TRUE(first.running());
  first.send_signal(SIGTERM);
  EXPECT_EQ(first.wait_for_exit(), 0) << first.error_output();
}

// Owns the notification daemon's name and takes every call without ever answering it, as a
// daemon that hangs does.
class SilentNotificationDaemon {
 public:
  SilentNotificationDaemon() {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const char* xml = R"xml(<node><interface name="org.freedesktop.Notifications">
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="Notify">
        <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
        <arg type="u" direction="out"/>
      </method></interface></node>)xml";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable kVtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) {
          static_cast<SilentNotificationDaemon*>(self)->unanswered_.push_back(invocation);
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                      info_->interfaces[0], &kVtable, this, nullptr, nullptr);
    own_id_ = g_bus_own_name_on_connection(connection_, "org.freedesktop.Notifications",
                                           G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                           nullptr);
  }
  ~SilentNotificationDaemon() {
    g_bus_unown_name(own_id_);
    for (GDBusMethodInvocation* invocation : unanswered_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Gone", "gone");
    }
    g_dbus_node_info_unref(info_);
    g_object_unref(connection_);
  }

  std::size_t calls() const { return unanswered_.size(); }

 private:
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint own_id_ = 0;
  std::vector<GDBusMethodInvocation*> unanswered_;
};

TEST_F(SingleInstanceTest, AHungNotificationDaemonDelaysNeitherTrayNorWindow) {
  SilentNotificationDaemon daemon;
  BusClient bus;
  ASSERT_TRUE(run_until([&] { return bus.name_has_owner("org.freedesktop.Notifications"); }));

  DesktopProgram program(scratch_.path());
  ASSERT_TRUE(program.start({"--autostart"}));
  // The start-up notification is on its way and will never be answered...
  ASSERT_TRUE(run_until([&] { return daemon.calls() > 0; })) << program.log_text();
  // ...while the tray item registers and the main loop answers. A call that waited for the
  // daemon would hold both for the bus's 25 s call time-out, longer than these waits.
  const auto item = host_.wait_for_item(program.pid());
  ASSERT_TRUE(item) << program.log_text();
  EXPECT_TRUE(host_.sync(*item));
  EXPECT_EQ(daemon.calls(), 1u) << "only the capabilities query, still unanswered";
  ASSERT_TRUE(host_.click(*item, "Quorvane öffnen"));
  const auto window = x_.wait_for_main_window(program.pid());
  ASSERT_TRUE(window);
  EXPECT_TRUE(x_.wait_viewable(*window, true));
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait_for_exit(), 0) << program.error_output();
}

}  // namespace
}  // namespace quorvane::testing

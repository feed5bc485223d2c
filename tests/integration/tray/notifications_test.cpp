// Notifications as the session's notification daemon (dunst) receives them.

#include "shell/notifications.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/desktop_services.hpp"

namespace quorvane::shell {
namespace {

using testing::BusService;
using testing::run_until;
using testing::ShownNotification;

// The entry with that summary once dunst lists it.
std::optional<ShownNotification> wait_for_summary(const std::string& summary) {
  // Each pass rescans the whole history, and a later entry with the same summary overwrites an
  // earlier one in found.
  std::optional<ShownNotification> found;
  run_until([&] {
    for (const ShownNotification& r : testing::notification_history()) {
      if (r.summary == summary) found = r;
    }
    // If run_until stops before a match, found is still nullopt, and every caller asserts against
    // that.
    return found.has_value();
  });
  return found;
}

class NotificationsTest : public ::testing::Test {
 protected:
  // One dunst process serves the whole suite as owner of org.freedesktop.Notifications. The first
  // test stops it and the others start it, so each test sets the state it needs.
  static void SetUpTestSuite() {
    daemon_ = new BusService({"dunst"}, "org.freedesktop.Notifications");
  }
  static void TearDownTestSuite() {
    // Destroying the BusService here ends dunst once every test of the suite has run.
    delete daemon_;
    daemon_ = nullptr;
  }

  static BusService* daemon_;
  // Each test gets a fresh Notifications with app name "Quorvane", which the daemon test expects
  // back as appname.
  Notifications notifications_{"Quorvane"};
};

BusService* NotificationsTest::daemon_ = nullptr;

TEST_F(NotificationsTest, WithoutADaemonShowReportsTheBusError) {
  // With the daemon stopped, no one owns the bus name, so show must fail, and its error has to
  // name the service it could not reach.
  daemon_->stop();
  auto shown = notifications_.show("Quorvane läuft", "kein Dienst");
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().find("org.freedesktop.Notifications"), std::string::npos)
      << shown.error();
}

TEST_F(NotificationsTest, DaemonShowsTitleAndBodyUnderTheAppName) {
  // Started again here because an earlier test may have stopped the daemon.
  ASSERT_TRUE(daemon_->start());
  const std::string body = "Quorvane wurde automatisch gestartet und läuft im System-Tray.";
  auto shown = notifications_.show("Quorvane läuft", body);
  ASSERT_TRUE(shown) << shown.error();
  const auto received = wait_for_summary("Quorvane läuft");
  ASSERT_TRUE(received);
  EXPECT_EQ(received->body, body);
  EXPECT_EQ(received->appname, "Quorvane");
}

TEST_F(NotificationsTest, OutsideTextArrivesAsPlainValidText) {
  ASSERT_TRUE(daemon_->start());
  // dunst reads body markup: '<' and '&' reach it escaped, so it shows them as written.
  auto shown =
      notifications_.show("Quorvane-Update verfuegbar \xff", "Version 2.0 <b>neu</b> & mehr \xc3");
  ASSERT_TRUE(shown) << shown.error();
  // The invalid byte \xff in the summary arrives as the UTF-8 replacement character, and unlike
  // the body it is not markup-escaped.
  const auto received = wait_for_summary("Quorvane-Update verfuegbar \xef\xbf\xbd");
  ASSERT_TRUE(received);
  // The dangling lead byte \xc3 is likewise replaced, and '<', '>' and '&' arrive as entities.
  EXPECT_EQ(received->body, "Version 2.0 &lt;b&gt;neu&lt;/b&gt; &amp; mehr \xef\xbf\xbd");
}

TEST_F(NotificationsTest, ShowWorksFromAnotherThread) {
  ASSERT_TRUE(daemon_->start());
  // An empty optional means the thread never assigned a result, which is distinct from a returned
  // error.
  std::optional<std::expected<void, std::string>> shown;
  // The main loop is not running meanwhile: show needs only the bus.
  std::thread([&] {
    // The lambda writes shown by reference; join() at the end of the statement orders that write
    // before the check below.
    shown = notifications_.show("Aus einem Task", "Version 1.0.3 kann installiert werden.");
  }).join();
  ASSERT_TRUE(shown && *shown) << (shown ? shown->error() : "");
  const auto received = wait_for_summary("Aus einem Task");
  ASSERT_TRUE(received);
  EXPECT_EQ(received->body, "Version 1.0.3 kann installiert werden.");
}

}  // namespace
}  // namespace quorvane::shell

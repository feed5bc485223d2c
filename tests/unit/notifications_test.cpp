#include "shell/notifications.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvane::shell {
namespace {

// A start without any session bus (a server, an SSH session): an error text, no crash.
TEST(Notifications, WithoutASessionBusShowReportsAnError) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-test-bus", 1);
  Notifications notifications("Quorvane");
  auto shown = notifications.show("Quorvane läuft", "ohne Bus");
  ASSERT_FALSE(shown);
  EXPECT_FALSE(shown.error().empty());
}

}  // namespace
}  // namespace quorvane::shell

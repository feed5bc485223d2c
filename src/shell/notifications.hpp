#pragma once
// Desktop notifications through the session's notification daemon, over D-Bus
// (org.freedesktop.Notifications) on GDBus directly.
//
// Thread: any. No call waits for the daemon on the main thread: show_async() sends from the
// main loop and hears the answer there; show() waits on a loop of its own for callers that
// want the outcome (never the main thread of a running program).

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quorvane::shell {

using NotificationDone = std::function<void(std::expected<void, std::string>)>;

class Notifications {
 public:
  // app_name names the application towards the daemon.
  explicit Notifications(std::string app_name);

  // Sends the notification from the main loop and returns at once; done, when given, runs on
  // the main thread with the outcome. A daemon that owns its name and never answers costs a
  // pending call, nothing else. Text that is not valid UTF-8 is repaired; the body is sent as
  // plain text also to daemons that read markup.
  void show_async(std::string_view title, std::string_view body, NotificationDone done = {}) const;

  // The same, waiting until the daemon has taken the notification or refused it.
  // Error: the bus's or the daemon's error text, e.g. when no daemon is running.
  [[nodiscard]] std::expected<void, std::string> show(std::string_view title,
                                                      std::string_view body) const;

  const std::string& app_name() const { return app_name_; }

 private:
  std::string app_name_;
};

}  // namespace quorvane::shell

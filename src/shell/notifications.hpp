#pragma once
// Desktop notifications through the session's notification daemon (libnotify).
//
// Thread: any. show() talks to the daemon on the calling thread; calls from several threads are
// serialized, so libnotify is never entered twice at once. This class is the process's only
// user of libnotify.

#include <expected>
#include <string>
#include <string_view>

namespace quorvane::shell {

class Notifications {
 public:
  // The first instance names the application towards the daemon (notify_init runs once per
  // process; later names are ignored).
  explicit Notifications(std::string app_name);

  // Blocks until the daemon has taken the notification or refused it. Text that is not valid
  // UTF-8 is repaired; the body is sent as plain text also to daemons that read markup.
  // Error: the bus's or the daemon's error text, e.g. when no daemon is running.
  [[nodiscard]] std::expected<void, std::string> show(std::string_view title,
                                                      std::string_view body);

  const std::string& app_name() const { return app_name_; }

 private:
  std::string app_name_;
};

}  // namespace quorvane::shell

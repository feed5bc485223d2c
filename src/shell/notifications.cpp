#include "shell/notifications.hpp"

#include <libnotify/notify.h>

#include <fmt/format.h>

#include <mutex>

#include "core/utf8.hpp"

namespace quorvane::shell {
namespace {

// libnotify keeps process-wide state (the daemon's proxy, its capabilities) without locks.
std::mutex& libnotify_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string glib_error_text(const GError* error) {
  return fmt::format("{} (0x{:08X})", error->message, static_cast<unsigned>(error->code));
}

bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap; cap = cap->next) {
    if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

Notifications::Notifications(std::string app_name) : app_name_(std::move(app_name)) {
  std::lock_guard lock(libnotify_mutex());
  if (!notify_is_initted()) notify_init(core::utf8_lossy(app_name_).c_str());
}

std::expected<void, std::string> Notifications::show(std::string_view title, std::string_view body) {
  // GVariant aborts on text that is not UTF-8, and the body may carry outside text (a version
  // from the update manifest).
  const std::string summary = core::utf8_lossy(title);
  std::string text = core::utf8_lossy(body);

  std::lock_guard lock(libnotify_mutex());
  // A daemon that reads markup would take '<' and '&' in the text as tags and entities.
  if (server_reads_body_markup()) {
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    text = escaped;
    g_free(escaped);
  }
  NotifyNotification* notification = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown) return {};
  std::string message = error ? glib_error_text(error) : std::string("notification not shown");
  if (error) g_error_free(error);
  return std::unexpected(std::move(message));
}

}  // namespace quorvane::shell

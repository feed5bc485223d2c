#include "shell/notifications.hpp"

#include <fmt/format.h>
#include <libnotify/notify.h>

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

std::string take_error_text(GError* error) {
  std::string text = glib_error_text(error);
  g_error_free(error);
  return text;
}

// Asked over the bus directly rather than through libnotify, whose query warns (fatal under
// G_DEBUG=fatal-warnings) where a missing daemon is an ordinary error for us.
std::expected<bool, std::string> daemon_reads_body_markup() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(take_error_text(error));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return std::unexpected(take_error_text(error));
  bool markup = false;
  GVariantIter* caps = nullptr;
  const gchar* cap = nullptr;
  g_variant_get(reply, "(as)", &caps);
  while (g_variant_iter_loop(caps, "&s", &cap)) {
    if (g_str_equal(cap, "body-markup")) markup = true;
  }
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return markup;
}

}  // namespace

Notifications::Notifications(std::string app_name) : app_name_(std::move(app_name)) {
  std::lock_guard lock(libnotify_mutex());
  if (!notify_is_initted()) notify_init(core::utf8_lossy(app_name_).c_str());
}

std::expected<void, std::string> Notifications::show(std::string_view title,
                                                     std::string_view body) {
  // GVariant aborts on text that is not UTF-8, and the body may carry outside text (a version
  // from the update manifest).
  const std::string summary = core::utf8_lossy(title);
  std::string text = core::utf8_lossy(body);

  std::lock_guard lock(libnotify_mutex());
  const auto markup = daemon_reads_body_markup();
  if (!markup) return std::unexpected(markup.error());
  // A daemon that reads markup would take '<' and '&' in the text as tags and entities.
  if (*markup) {
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    text = escaped;
    g_free(escaped);
  }
  NotifyNotification* notification =
      notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown) return {};
  return std::unexpected(error ? take_error_text(error) : std::string("notification not shown"));
}

}  // namespace quorvane::shell

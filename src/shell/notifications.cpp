#include "shell/notifications.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "core/utf8.hpp"
#include "shell/glib_error.hpp"

namespace quorvane::shell {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

std::string take_error_text(GError* error) {
  std::string text = glib_error_text(error);
  g_error_free(error);
  return text;
}

// One notification on its way: bus, capabilities (does the daemon read body markup?), Notify.
// Each step's answer arrives on the main context that was the thread's default when it began.
struct Sending {
  std::string app_name;
  std::string summary;
  std::string body;
  NotificationDone done;
  GDBusConnection* bus = nullptr;

  ~Sending() {
    if (bus) g_object_unref(bus);
  }

  static void begin(std::unique_ptr<Sending> sending) {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, sending.release());
  }

  void finish(std::expected<void, std::string> outcome) {
    if (done) done(std::move(outcome));
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Sending> self(static_cast<Sending*>(data));
    GError* error = nullptr;
    self->bus = g_bus_get_finish(result, &error);
    if (!self->bus) return self->finish(std::unexpected(take_error_text(error)));
    Sending* sending = self.release();
    g_dbus_connection_call(sending->bus, kName, kPath, kName, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_capabilities, sending);
  }

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Sending> self(static_cast<Sending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) return self->finish(std::unexpected(take_error_text(error)));
    bool markup = false;
    GVariantIter* caps = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(reply, "(as)", &caps);
    while (g_variant_iter_loop(caps, "&s", &cap)) {
      if (g_str_equal(cap, "body-markup")) markup = true;
    }
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    // A daemon that reads markup would take '<' and '&' in the text as tags and entities.
    if (markup) {
      gchar* escaped =
          g_markup_escape_text(self->body.c_str(), static_cast<gssize>(self->body.size()));
      self->body = escaped;
      g_free(escaped);
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "sender-pid",
                          g_variant_new_int64(static_cast<gint64>(::getpid())));
    GVariant* parameters =
        g_variant_new("(susss@asa{sv}i)", self->app_name.c_str(), 0u, "", self->summary.c_str(),
                      self->body.c_str(), g_variant_new_strv(nullptr, 0), &hints, -1);
    Sending* sending = self.release();
    g_dbus_connection_call(sending->bus, kName, kPath, kName, "Notify", parameters,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified,
                           sending);
  }

  static void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Sending> self(static_cast<Sending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) return self->finish(std::unexpected(take_error_text(error)));
    g_variant_unref(reply);
    self->finish({});
  }
};

// GVariant aborts on text that is not UTF-8, and the body may carry outside text (a version from
// the update manifest).
std::unique_ptr<Sending> prepare(const std::string& app_name, std::string_view title,
                                 std::string_view body, NotificationDone done) {
  auto sending = std::make_unique<Sending>();
  sending->app_name = core::utf8_lossy(app_name);
  sending->summary = core::utf8_lossy(title);
  sending->body = core::utf8_lossy(body);
  sending->done = std::move(done);
  return sending;
}

}  // namespace

Notifications::Notifications(std::string app_name) : app_name_(std::move(app_name)) {}

void Notifications::show_async(std::string_view title, std::string_view body,
                               NotificationDone done) const {
  auto sending = prepare(app_name_, title, body, std::move(done));
  // Answers come to the thread-default context of the sending thread; the main loop's is the
  // one context that is sure to run.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        Sending::begin(std::unique_ptr<Sending>(static_cast<Sending*>(data)));
        return G_SOURCE_REMOVE;
      },
      sending.release(), nullptr);
}

std::expected<void, std::string> Notifications::show(std::string_view title,
                                                     std::string_view body) const {
  std::optional<std::expected<void, std::string>> outcome;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Sending::begin(prepare(app_name_, title, body, [&outcome](std::expected<void, std::string> o) {
    outcome = std::move(o);
  }));
  // Every step ends with an answer or the call's own time-out, so this loop ends.
  while (!outcome) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return *outcome;
}

}  // namespace quorvane::shell

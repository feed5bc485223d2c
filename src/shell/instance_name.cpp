/*
 * Exports an object with a single Show method on the session bus and owns the instance's
 * well-known name. A Show call that arrives before a handler is set is held in Impl::waiting. It
 * is answered once set_show_handler gets a non-empty handler, or with the NoWindow error when
 * InstanceName is destroyed. For a second start, ask_instance_to_show polls the bus daemon until
 * the name's owner has the given pid, then calls Show with the time left and maps the reply to a
 * ShowOutcome.
 */
#include "shell/instance_name.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace quorvane::shell {
namespace {

constexpr const char* kObjectPath = "/com/marlesk/quorvane";
constexpr const char* kInterface = "com.marlesk.quorvane";
constexpr const char* kNoWindowError = "com.marlesk.quorvane.Error.NoWindow";

constexpr const char* kInterfaceXml = R"xml(<node>
  <interface name="com.marlesk.quorvane">
    <method name="Show"/>
  </interface>
</node>)xml";

GDBusNodeInfo* node_info() {
  // Parsed once per process and kept; interfaces[0] below is the single interface this XML
  // declares.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
  return info;
}

}  // namespace

struct InstanceName::Impl {
  GDBusConnection* connection = nullptr;
  guint object_id = 0;
  guint own_id = 0;
  std::function<bool()> show;
  // Show calls that arrived while show was empty. Each is answered once, either by
  // set_show_handler or by the destructor.
  std::vector<GDBusMethodInvocation*> waiting;

  // Success is an empty reply; otherwise the NoWindow error, which ask_instance_to_show recognises
  // by its name.
  static void answer(GDBusMethodInvocation* invocation, bool shown) {
    if (shown) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, kNoWindowError,
                                                 "Quorvane läuft ohne Fenster");
    }
  }

  // Every call is handled as Show, the only method the exported interface declares.
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // With no handler yet, the invocation is held unanswered, so the caller keeps waiting up to
    // its own timeout.
    if (!self->show) {
      self->waiting.push_back(invocation);
      return;
    }
    // A copy: showing the window runs the page's code, which must not find the handler gone.
    auto show = self->show;
    answer(invocation, show());
  }

  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
    core::log::debug(core::log::target::kShell, "Busname {} gehört einem anderen Programm", name);
  }
};

std::unique_ptr<InstanceName> InstanceName::claim() {
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!connection) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->connection = connection;
  // Static because the registration keeps using this table for as long as the object stays
  // registered.
  static const GDBusInterfaceVTable kVtable{Impl::on_method_call, nullptr, nullptr, {}};
  // impl.get() is the user data for both callbacks. It stays valid because only the unique_ptr
  // moves into InstanceName, not the Impl it owns.
  impl->object_id = g_dbus_connection_register_object(
      connection, kObjectPath, node_info()->interfaces[0], &kVtable, impl.get(), nullptr, nullptr);
  impl->own_id =
      g_bus_own_name_on_connection(connection, kInstanceBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                   nullptr, Impl::on_name_lost, impl.get(), nullptr);
  return std::unique_ptr<InstanceName>(new InstanceName(std::move(impl)));
}

InstanceName::InstanceName(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceName::~InstanceName() {
  // Waiting callers are told there is no window before the name and the object go away. The
  // connection reference from g_bus_get_sync is dropped last.
  for (GDBusMethodInvocation* invocation : impl_->waiting) Impl::answer(invocation, false);
  if (impl_->own_id) g_bus_unown_name(impl_->own_id);
  if (impl_->object_id) g_dbus_connection_unregister_object(impl_->connection, impl_->object_id);
  g_object_unref(impl_->connection);
}

void InstanceName::set_show_handler(std::function<bool()> show) {
  impl_->show = std::move(show);
  // An empty handler only unsets show; later Show calls are held again.
  if (!impl_->show) return;
  // The list is taken out before any handler runs, so each held call is answered exactly once.
  const std::vector<GDBusMethodInvocation*> waiting = std::move(impl_->waiting);
  impl_->waiting.clear();
  auto handler = impl_->show;
  for (GDBusMethodInvocation* invocation : waiting) Impl::answer(invocation, handler());
}

namespace {

// The process id of the name's owner, 0 while it has none.
pid_t owner_pid(GDBusConnection* bus) {
  // Each of the two bus calls may wait up to 1000 ms. Any failure, including a name with no owner,
  // gives 0.
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kInstanceBusName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, nullptr);
  if (!owner) return 0;
  const gchar* unique = nullptr;
  // unique borrows from owner's storage, so owner is released only after the second call has used
  // it.
  g_variant_get(owner, "(&s)", &unique);
  GVariant* pid = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                              g_variant_new("(s)", unique), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  g_variant_unref(owner);
  if (!pid) return 0;
  guint32 value = 0;
  g_variant_get(pid, "(u)", &value);
  g_variant_unref(pid);
  return static_cast<pid_t>(value);
}

}  // namespace

ShowOutcome ask_instance_to_show(pid_t pid, std::chrono::milliseconds limit) {
  // owner_pid reports 0 for a name with no owner, so a pid of 0 could seem to match when nobody
  // holds the name.
  if (pid <= 0) return ShowOutcome::NotReached;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return ShowOutcome::NotReached;
  // The deadline is in microseconds: a limit of 2000 ms puts it 2,000,000 µs ahead.
  const gint64 deadline = g_get_monotonic_time() + limit.count() * 1000;
  // The running program takes its lock a moment before it asks for the name.
  while (owner_pid(bus) != pid) {
    if (g_get_monotonic_time() >= deadline) {
      g_object_unref(bus);
      return ShowOutcome::NotReached;
    }
    // Polls every 20 ms until the name belongs to pid.
    g_usleep(20'000);
  }
  // The Show call gets whatever remains of the limit, but at least 1 ms; 1500 µs left gives 1 ms.
  const auto left_ms = std::max<gint64>(1, (deadline - g_get_monotonic_time()) / 1000);
  GError* error = nullptr;
  // NO_AUTO_START stops the bus from launching a service for the name, so only the owner found
  // above is asked.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kInstanceBusName, kObjectPath, kInterface, "Show", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(left_ms), nullptr, &error);
  g_object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
    return ShowOutcome::Shown;
  }
  // Only the NoWindow error name sent by the running program yields NoWindow. Timeouts and every
  // other error count as NotReached.
  gchar* remote = g_dbus_error_get_remote_error(error);
  const bool no_window = remote && std::string(remote) == kNoWindowError;
  g_free(remote);
  g_error_free(error);
  return no_window ? ShowOutcome::NoWindow : ShowOutcome::NotReached;
}

}  // namespace quorvane::shell

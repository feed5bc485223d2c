/*
 * Lets tests wait synchronously on GLib's default main context for D-Bus replies, child processes
 * and polled conditions. run_until is the shared wait: it iterates the default context until a
 * predicate holds or a deadline passes. BusClient opens its own session-bus connection and turns
 * each asynchronous call into a blocking one through run_until. BusService builds on it to start a
 * program and wait until its bus name is owned, and to stop it until the name is gone. The
 * remaining helpers read a tray watcher's item list, run a program for its output, unpack a menu
 * layout reply and read dunst's notification history.
 */
#include "support/desktop_services.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <csignal>

namespace quorvane::testing {
namespace {

// Turns the out-parameter of a failed GLib call into its message and frees it, so it can be passed
// straight in; a null error gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Monotonic time is in microseconds, so a 250 ms limit puts the deadline 250000 µs ahead.
  const gint64 deadline = g_get_monotonic_time() + limit.count() * 1000;
  // Wakes the loop for conditions that no event announces (a process state, a file).
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Checked once before iterating, so a condition that already holds returns without blocking in
  // the loop.
  bool held = done();
  while (!held && g_get_monotonic_time() < deadline) {
    // A blocking iteration sleeps until some source is ready; the 20 ms tick bounds that sleep, so
    // done() and the deadline are rechecked at least that often.
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  // Removing the tick keeps it from waking later, unrelated loops.
  g_source_remove(tick);
  return held;
}

BusClient::BusClient() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) g_error("no session bus address: %s", take_error(error).c_str());
  // A new connection rather than the process-wide shared one; the message-bus flag makes it
  // register with the bus and get a unique name.
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection_) g_error("cannot connect to the session bus: %s", take_error(error).c_str());
}

BusClient::~BusClient() {
  if (connection_) g_object_unref(connection_);
}

VariantPtr BusClient::call(const std::string& destination, const std::string& path,
                           const std::string& interface, const std::string& method,
                           GVariant* parameters, std::string* error) {
  struct Pending {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } pending;
  // The reply comes through the callback, which runs only while the default context is iterated;
  // pending lives on this frame, so the function waits for done before returning.
  g_dbus_connection_call(
      connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters,
      nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kDesktopWait.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* e = nullptr;
        p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
        if (!p->reply) p->error = take_error(e);
        p->done = true;
      },
      &pending);
  // The call's own timeout ends it, so this wait always comes back with done set.
  run_until([&] { return pending.done; }, kDesktopWait + std::chrono::seconds(5));
  // On failure the error text is copied only when the caller passed a place for it; the returned
  // value is then null.
  if (!pending.reply && error) *error = pending.error;
  return VariantPtr(pending.reply);
}

VariantPtr BusClient::get_property(const std::string& destination, const std::string& path,
                                   const std::string& interface, const std::string& name) {
  // The tuple from g_variant_new is floating and taken over by the call.
  VariantPtr reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", interface.c_str(), name.c_str()));
  if (!reply) return nullptr;
  GVariant* boxed = nullptr;
  // Properties.Get answers with a boxed value (v); this unboxes it into a new reference.
  g_variant_get(reply.get(), "(v)", &boxed);
  return VariantPtr(boxed);
}

bool BusClient::name_has_owner(const std::string& name) {
  VariantPtr reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", g_variant_new("(s)", name.c_str()));
  gboolean owned = FALSE;
  // A failed call leaves owned FALSE, so an unreachable bus reads as not owned.
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

std::optional<std::string> BusClient::name_owner(const std::string& name) {
  VariantPtr reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetNameOwner", g_variant_new("(s)", name.c_str()));
  if (!reply) return std::nullopt;
  const gchar* owner = nullptr;
  // "&s" borrows the string from the reply, so it is copied before the reply is released on
  // return.
  g_variant_get(reply.get(), "(&s)", &owner);
  return std::string(owner);
}

std::vector<std::string> BusClient::list_names() {
  std::vector<std::string> names;
  VariantPtr reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "ListNames", nullptr);
  if (!reply) return names;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &name)) names.emplace_back(name);
  g_variant_iter_free(iter);
  return names;
}

// Walks the object tree by recursive introspection, depth first, listing a node before its
// children; for root "/" and child "org" the next path is "/org", and below it child "a" gives
// "/org/a". A branch whose Introspect fails or whose XML does not parse contributes nothing.
std::vector<std::string> BusClient::find_objects(const std::string& destination,
                                                 const std::string& interface,
                                                 const std::string& root) {
  std::vector<std::string> found;
  VariantPtr reply =
      call(destination, root, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  if (!reply) return found;
  const gchar* xml = nullptr;
  g_variant_get(reply.get(), "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (!node) return found;
  if (g_dbus_node_info_lookup_interface(node, interface.c_str())) found.push_back(root);
  for (GDBusNodeInfo** child = node->nodes; child && *child; ++child) {
    const std::string path = (root == "/" ? "" : root) + "/" + (*child)->path;
    for (std::string& below : find_objects(destination, interface, path))
      found.push_back(std::move(below));
  }
  g_dbus_node_info_unref(node);
  return found;
}

BusService::BusService(std::vector<std::string> argv, std::string bus_name)
    : argv_(std::move(argv)), bus_name_(std::move(bus_name)) {}

BusService::~BusService() { stop(); }

bool BusService::start() {
  // A started service is left as it is, so start can be repeated.
  if (process_) return true;
  std::vector<const gchar*> args;
  for (const std::string& arg : argv_) args.push_back(arg.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  process_ = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_NONE, &error);
  if (!process_) {
    g_printerr("cannot start %s: %s\n", argv_[0].c_str(), take_error(error).c_str());
    return false;
  }
  // True only once the bus name is owned, so callers can talk to the service right away; on
  // timeout process_ stays set.
  return run_until([&] { return bus_.name_has_owner(bus_name_); });
}

void BusService::send_signal(int signal) const {
  if (process_) g_subprocess_send_signal(process_, signal);
}

// SIGTERM first, then up to 5 s for the exit before forcing it; it then waits until the bus drops
// the name, so a following start sees the name free.
void BusService::stop() {
  if (!process_) return;
  g_subprocess_send_signal(process_, SIGTERM);
  bool ended = false;
  g_subprocess_wait_async(
      process_, nullptr,
      [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &ended);
  if (!run_until([&] { return ended; }, std::chrono::seconds(5))) {
    g_subprocess_force_exit(process_);
    run_until([&] { return ended; });
  }
  g_object_unref(process_);
  process_ = nullptr;
  run_until([&] { return !bus_.name_has_owner(bus_name_); });
}

// Watcher entries are "bus-name/object-path"; ":1.42/StatusNotifierItem" becomes ":1.42", and an
// entry without a slash is kept whole because find returns npos.
std::vector<std::string> listed_tray_items(BusClient& bus) {
  std::vector<std::string> names;
  VariantPtr items = bus.get_property(kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                                      "RegisteredStatusNotifierItems");
  if (!items) return names;
  GVariantIter iter;
  g_variant_iter_init(&iter, items.get());
  const gchar* entry = nullptr;
  while (g_variant_iter_next(&iter, "&s", &entry)) {
    const std::string text = entry;
    names.push_back(text.substr(0, text.find('/')));
  }
  return names;
}

// Runs a program with stdout captured and returns it only when the program exited normally with
// status 0; otherwise nullopt.
std::optional<std::string> run_program(const std::vector<std::string>& argv) {
  std::vector<const gchar*> args;
  for (const std::string& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (!process) {
    g_printerr("cannot start %s: %s\n", argv[0].c_str(), take_error(error).c_str());
    return std::nullopt;
  }
  struct Pending {
    bool done = false;
    bool ok = false;
    std::string out;
  } pending;
  g_subprocess_communicate_utf8_async(
      process, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        gchar* out = nullptr;
        p->ok = g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr,
                                                     nullptr) &&
                g_subprocess_get_if_exited(G_SUBPROCESS(source)) &&
                g_subprocess_get_exit_status(G_SUBPROCESS(source)) == 0;
        if (out) p->out = out;
        g_free(out);
        p->done = true;
      },
      &pending);
  const bool ended = run_until([&] { return pending.done; });
  // A program that outlasts the wait is killed, and the second wait collects the callback that its
  // exit triggers.
  if (!ended) g_subprocess_force_exit(process);
  run_until([&] { return pending.done; });
  g_object_unref(process);
  if (!pending.ok) return std::nullopt;
  return pending.out;
}

// Reads a dbusmenu GetLayout reply: child 1 is the root layout (id, properties, children), whose
// child 2 holds each entry boxed in a variant with its own id and property dictionary.
std::vector<MenuEntry> menu_entries(GVariant* get_layout_reply) {
  std::vector<MenuEntry> entries;
  VariantPtr layout(g_variant_get_child_value(get_layout_reply, 1));
  VariantPtr children(g_variant_get_child_value(layout.get(), 2));
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    VariantPtr boxed(g_variant_get_child_value(children.get(), i));
    VariantPtr child(g_variant_get_variant(boxed.get()));
    MenuEntry entry;
    gint32 id = 0;
    g_variant_get_child(child.get(), 0, "i", &id);
    entry.id = id;
    VariantPtr props(g_variant_get_child_value(child.get(), 1));
    const gchar* label = nullptr;
    if (g_variant_lookup(props.get(), "label", "&s", &label)) entry.label = label;
    gboolean enabled = TRUE;
    // Without an "enabled" property the entry keeps MenuEntry's own default.
    if (g_variant_lookup(props.get(), "enabled", "b", &enabled)) entry.enabled = enabled;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// close-all first moves shown notifications into history, so history lists them too; the JSON
// keeps the entries in data[0], each field wrapped as {"data": value}. A failing dunstctl gives an
// empty list, while malformed JSON or a missing field throws from boost::json.
std::vector<ShownNotification> notification_history() {
  std::vector<ShownNotification> out;
  if (!run_program({"dunstctl", "close-all"})) return out;
  const auto text = run_program({"dunstctl", "history"});
  if (!text) return out;
  const boost::json::value history = boost::json::parse(*text);
  for (const auto& entry : history.at("data").as_array().at(0).as_array()) {
    auto field = [&](const char* name) {
      return std::string(entry.at(name).at("data").as_string());
    };
    out.push_back({field("appname"), field("summary"), field("body")});
  }
  return out;
}

}  // namespace quorvane::testing

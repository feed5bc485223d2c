/*
 * Routes a page's call: a name that parses as a shell command is checked against the permissions
 * for the calling window's label, listen and unlisten then edit that page's EventListeners, and
 * every other shell command is answered as not found. A name that does not parse as a shell
 * command comes back as nullopt for the caller to route. event_delivery_script turns an event and
 * the ids from EventListeners::handlers into one script for the page.
 */
#include "shell/page_calls.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace quorvane::shell {
namespace {

// An event name is one or more ASCII letters, digits, '-', '/', ':' or '_'; "app:ready" passes,
// while an empty name or "a b" fails.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

struct Subscription {
  std::string event;
  std::uint64_t handler;
};

// Reads the payload's "event" text and "handler" unsigned number in that order and returns the
// first error met; the name check sits between them, so a bad event name is reported before a
// missing handler.
std::expected<Subscription, std::string> read_subscription(std::string_view name,
                                                           const boost::json::value& payload) {
  const CommandArgs args(name, payload);
  auto event = args.text("event");
  if (!event) return std::unexpected(event.error());
  if (!valid_event_name(*event)) {
    return std::unexpected(argument_error(
        name, "event",
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  auto handler = args.unsigned_number("handler");
  if (!handler) return std::unexpected(handler.error());
  return Subscription{std::move(*event), *handler};
}

}  // namespace

// A set left empty is erased, so by_event_ only holds events that still have handlers; an unknown
// event or handler is a no-op.
void EventListeners::remove(const std::string& event, std::uint64_t handler) {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return;
  it->second.erase(handler);
  if (it->second.empty()) by_event_.erase(it);
}

// Ids come back in ascending order, as the set holds them; the std::less<> comparator lets a
// string_view look up without building a string.
std::vector<std::uint64_t> EventListeners::handlers(std::string_view event) const {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::optional<CommandAnswer> answer_shell_call(const PermissionData& permissions,
                                               std::string_view label, std::string_view name,
                                               const boost::json::value& payload,
                                               EventListeners& listeners) {
  const auto command = parse_shell_command(name);
  if (!command) return std::nullopt;
  if (!is_allowed(permissions, label, *command)) return std::unexpected(acl_refusal(name));
  if (name == kListenCommand || name == kUnlistenCommand) {
    auto subscription = read_subscription(name, payload);
    if (!subscription) return std::unexpected(subscription.error());
    // listen answers with the id it stored, e.g. 7, and adding the same id twice keeps one entry;
    // unlisten answers null.
    if (name == kListenCommand) {
      listeners.add(subscription->event, subscription->handler);
      return boost::json::value(subscription->handler);
    }
    listeners.remove(subscription->event, subscription->handler);
    return boost::json::value(nullptr);
  }
  // Granted by a capability, but this shell does not implement it.
  return std::unexpected(not_found(name));
}

// With handlers {3,5}, event "tick" and payload {"n":1} the script is
// window.__QUORVANE__&&window.__QUORVANE__.__deliver([3,5],"tick",{"n":1}); and the && guard makes
// it do nothing on a page without window.__QUORVANE__.
std::string event_delivery_script(const std::vector<std::uint64_t>& handlers,
                                  std::string_view event, const boost::json::value& payload) {
  boost::json::array ids;
  for (auto h : handlers) ids.emplace_back(h);
  // JSON texts are valid script expressions, so nothing of the payload is ever run as code.
  return fmt::format(
      "window.__QUORVANE__&&window.__QUORVANE__.__deliver({},{},{});", boost::json::serialize(ids),
      boost::json::serialize(boost::json::string(event)), boost::json::serialize(payload));
}

}  // namespace quorvane::shell

#pragma once
// How one call of a page is routed: the permission check on the shell's own commands, the event
// facility's listen/unlisten, and "not found" for shell commands the shell does not have.
// Pure: the web view feeds it the page's messages.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.hpp"
#include "shell/command_call.hpp"

namespace quorvane::shell {

inline constexpr std::string_view kListenCommand = "core:event/listen";
inline constexpr std::string_view kUnlistenCommand = "core:event/unlisten";

// The subscriptions of one page: event name -> the page's handler ids.
class EventListeners {
 public:
  void add(const std::string& event, std::uint64_t handler) { by_event_[event].insert(handler); }
  void remove(const std::string& event, std::uint64_t handler);
  std::vector<std::uint64_t> handlers(std::string_view event) const;
  void clear() { by_event_.clear(); }

 private:
  std::map<std::string, std::set<std::uint64_t>, std::less<>> by_event_;
};

// "Command {} not found".
std::string not_found(std::string_view name);

// The answer for a call addressed to the shell, or nullopt when the name is a program command
// (the invoke handler's business). label is the window whose page made the call.
std::optional<CommandAnswer> answer_shell_call(const PermissionData& permissions,
                                               std::string_view label, std::string_view name,
                                               const boost::json::value& payload,
                                               EventListeners& listeners);

// The script that hands one event to the listed handlers of the page.
std::string event_delivery_script(const std::vector<std::uint64_t>& handlers,
                                  std::string_view event, const boost::json::value& payload);

}  // namespace quorvane::shell

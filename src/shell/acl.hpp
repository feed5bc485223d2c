#pragma once
// The permission check on the commands of the desktop shell and its facilities. Pure data and
// rules, tested without a display.
//
// A page reaches a shell command by the name "<set>/<command>" ("core:event/listen"); names
// without "/" are the program's own commands and are never checked here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::shell {

// One permission of a set: "allow-<command>" or "deny-<command>", the command written with
// hyphens ("allow-emit-to" for emit_to). Its full identifier is "<set>:<identifier>".
struct Permission {
  std::string identifier;
  std::string command;
  bool allow = true;
};

struct PermissionSet {
  std::string name;  // "core:event"
  // What "<name>:default" grants: identifiers of this set's permissions ("allow-listen") or
  // full identifiers of other sets' defaults ("core:event:default").
  std::vector<std::string> default_set;
  std::vector<Permission> permissions;
};

// Permissions granted to the pages of the windows it names, as full identifiers.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

struct PermissionData {
  std::vector<PermissionSet> sets;
  std::vector<Capability> capabilities;
};

// Builds a set whose every command has one allowing and one denying permission.
PermissionSet make_permission_set(std::string name, const std::vector<std::string>& commands,
                                  const std::vector<std::string>& default_commands);

struct ShellCommandName {
  std::string_view set;      // "core:event"
  std::string_view command;  // "listen"
};

// nullopt: not addressed to the shell (a program command).
std::optional<ShellCommandName> parse_shell_command(std::string_view name);

// True when a capability for window_label grants the command and none denies it. Unknown sets
// and commands are never allowed.
bool is_allowed(const PermissionData& data, std::string_view window_label,
                ShellCommandName command);

// "Command {} not allowed by ACL", with the name as the page wrote it.
std::string acl_refusal(std::string_view name);

}  // namespace quorvane::shell

/*
 * Decides whether a window may call a shell command by walking the permission data. Every
 * capability that lists the window contributes its permission identifiers, and apply resolves each
 * one against the named permission set, following default sets recursively. A matching allow entry
 * sets allowed, a matching deny entry sets denied, and deny wins over any allow.
 * make_permission_set builds sets with one allow- and one deny- pair per command.
 */
#include "shell/acl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace quorvane::shell {
namespace {

std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

const PermissionSet* find_set(const PermissionData& data, std::string_view name) {
  for (const auto& s : data.sets) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

struct Verdict {
  bool allowed = false;
  bool denied = false;
};

// Walks one full permission identifier ("core:event:allow-listen" or "core:event:default"),
// following default sets; seen stops a default set that names itself through others.
void apply(const PermissionData& data, std::string_view full_id, ShellCommandName command,
           std::set<std::string, std::less<>>& seen, Verdict& verdict) {
  // The identifier is split at its last colon, so "core:event:allow-listen" gives the set
  // "core:event" and the id "allow-listen"; an identifier with no colon, or one naming an unknown
  // set, adds nothing.
  const auto colon = full_id.rfind(':');
  if (colon == std::string_view::npos) return;
  const std::string_view set_name = full_id.substr(0, colon);
  const std::string_view id = full_id.substr(colon + 1);
  const PermissionSet* set = find_set(data, set_name);
  if (set == nullptr) return;
  if (id == "default") {
    // seen is fresh for each top-level identifier, so a default set is walked once per identifier,
    // and a cycle ends here.
    if (!seen.emplace(full_id).second) return;
    for (const auto& entry : set->default_set) {
      // A bare entry is relative to this set; an entry with a colon is a full identifier in any
      // set.
      if (entry.find(':') == std::string::npos) {
        apply(data, fmt::format("{}:{}", set->name, entry), command, seen, verdict);
      } else {
        apply(data, entry, command, seen, verdict);
      }
    }
    return;
  }
  if (set_name != command.set) return;
  for (const auto& p : set->permissions) {
    if (p.identifier == id && p.command == command.command) {
      (p.allow ? verdict.allowed : verdict.denied) = true;
    }
  }
}

}  // namespace

PermissionSet make_permission_set(std::string name, const std::vector<std::string>& commands,
                                  const std::vector<std::string>& default_commands) {
  PermissionSet set{std::move(name), {}, {}};
  for (const auto& c : commands) {
    set.permissions.push_back({"allow-" + hyphenated(c), c, true});
    set.permissions.push_back({"deny-" + hyphenated(c), c, false});
  }
  for (const auto& c : default_commands) set.default_set.push_back("allow-" + hyphenated(c));
  return set;
}

std::optional<ShellCommandName> parse_shell_command(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return ShellCommandName{name.substr(0, slash), name.substr(slash + 1)};
}

bool is_allowed(const PermissionData& data, std::string_view window_label,
                ShellCommandName command) {
  Verdict verdict;
  for (const auto& capability : data.capabilities) {
    if (std::find(capability.windows.begin(), capability.windows.end(), window_label) ==
        capability.windows.end()) {
      continue;
    }
    for (const auto& id : capability.permissions) {
      std::set<std::string, std::less<>> seen;
      apply(data, id, command, seen, verdict);
    }
  }
  // When no entry matches at all, the command is refused too.
  return verdict.allowed && !verdict.denied;
}

std::string acl_refusal(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

}  // namespace quorvane::shell
